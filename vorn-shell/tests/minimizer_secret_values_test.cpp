// Secret values masked by value: the run's secret variables and the
// NAME=value lines an output holds, whatever command printed them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-shell/minimizer/filters/secrets.hpp"
#include "vorn-shell/minimizer/minimize.hpp"
#include "vorn-shell/minimizer/state.hpp"

using namespace vorn::shell::minimizer;

// Named, not anonymous: the test sources may be compiled as one file.
namespace secret_values_test {

const std::string kToken = "ghp_" + std::string(36, 'a');
const std::string kAws = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kPemBody1 = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7";
const std::string kPemBody2 = "VJTUt9Us8cKjMzEfYyjiWA4R4/M2bS1GB4t7NXp98C3SC6dVMvDu";
const std::string kPem = "-----BEGIN PRIVATE KEY-----\n" + kPemBody1 + "\n" + kPemBody2 + "\n-----END PRIVATE KEY-----";
const std::string kQuoted = "pa\"ss\\word-123";  // a password a JSON string or a repr escapes

SecretValues run_variables() {
  SecretValues v;
  v.add_variable("GITHUB_TOKEN", kToken);
  v.add_variable("AWS_SECRET_ACCESS_KEY", kAws);
  v.add_variable("DATABASE_URL", "postgres://u:pw@h/db");
  v.add_variable("PRIVATE_KEY", kPem);
  v.add_variable("DB_PASSWORD", kQuoted);
  // Too short, too common, a path, a person's name: never masked.
  v.add_variable("SHORT_TOKEN", "abc1234");
  v.add_variable("FEATURE_TOKEN_ENABLED", "true");
  v.add_variable("KEY_PATH", "/home/ada/.ssh/id_ed25519");
  v.add_variable("SSH_AUTH_SOCK", "/tmp/ssh-XXXXabcd/agent.42");
  v.add_variable("GIT_AUTHOR_NAME", "Ada Lovelace");
  v.add_variable("HTTP_AUTHORIZATION", "Bearer eyJhbGciOi");
  v.add_variable("HOME", "/home/ada");
  v.add_variable("EDITOR", "vim-with-a-long-name");
  return v;
}

MinimizerState masking_state() {
  MinimizerState s;
  s.enabled = true;
  return s;
}

// A command, what it printed, and what the model may see of it.
struct MaskCase {
  std::string command;
  std::string output;
  std::string expected;  // empty: left alone
};

// Both texts the model reads carry the masked form; an empty expectation means the output
// passes unchanged.
void expect_masked(const MinimizeOutcome& out, const std::string& command, const std::string& expected) {
  if (expected.empty()) {
    EXPECT_FALSE(out.changed) << command << "\n" << out.text;
    return;
  }
  ASSERT_TRUE(out.changed) << command;
  EXPECT_EQ(out.text, expected) << command;
  ASSERT_TRUE(out.original_text.has_value()) << command;
  EXPECT_EQ(*out.original_text, expected) << command;
}

}  // namespace secret_values_test

using namespace secret_values_test;

// Whatever prints a value, in whatever form, only the value goes; the names,
// the quotes, error lines and counts around it stay.
TEST(SecretValues, MaskedWhateverPrintsThem) {
  const SecretValues secrets = run_variables();
  const MinimizerState state = masking_state();
  const MaskCase cases[] = {
      {"echo GITHUB_TOKEN=$GITHUB_TOKEN", "GITHUB_TOKEN=" + kToken + "\n", "GITHUB_TOKEN=gh[redacted]aa\n"},
      {"env | sed s/=/:/", "AWS_SECRET_ACCESS_KEY:" + kAws + "\nHOME:/home/ada\n",
       "AWS_SECRET_ACCESS_KEY:wJ[redacted]EY\nHOME:/home/ada\n"},
      {"env | sort | cat -n", "     1\tDATABASE_URL=postgres://u:pw@h/db\n     2\t" + kPemBody2 + "\n",
       "     1\tDATABASE_URL=postgres://[redacted]@h/db\n     2\tVJ[redacted]Du\n"},
      // Each line of a multi-line value, alone or joined by "\n" escapes.
      {"printenv PRIVATE_KEY", kPem + "\n",
       "--[redacted]--\nMI[redacted]C7\nVJ[redacted]Du\n-----END PRIVATE KEY-----\n"},
      {"python3 -c 'print(os.environ)'", "environ({'PRIVATE_KEY': '-----BEGIN PRIVATE KEY-----\\n" + kPemBody1 + "\\n" +
                                             kPemBody2 + "', 'GITHUB_TOKEN': '" + kToken + "'})\n",
       "environ({'PRIVATE_KEY': '--[redacted]Du', 'GITHUB_TOKEN': 'gh[redacted]aa'})\n"},
      {"node -e 'console.log(process.env)'", "{\n  GITHUB_TOKEN: '" + kToken + "',\n  DB_PASSWORD: 'pa\"ss\\\\word-123'\n}\n",
       "{\n  GITHUB_TOKEN: 'gh[redacted]aa',\n  DB_PASSWORD: '[redacted]'\n}\n"},
      // A secret inside a JSON string, escaped as JSON escapes it.
      {"./report.py", "{\"auth\": \"pa\\\"ss\\\\word-123\", \"db\": \"postgres://u:pw@h/db\"}\n",
       "{\"auth\": \"pa[redacted]23\", \"db\": \"postgres://[redacted]@h/db\"}\n"},
      {"cat /proc/self/environ | tr '\\0' '\\n'", "GITHUB_TOKEN=" + kToken + "\nLANG=C\n",
       "GITHUB_TOKEN=gh[redacted]aa\nLANG=C\n"},
      // Messages and counts around a value stay readable.
      {"./fetch.sh",
       "curl: (22) 401 for token " + kToken + " at https://api.example.org\n3 retries\n",
       "curl: (22) 401 for token gh[redacted]aa at https://api.example.org\n3 retries\n"},
      // Values that stay: short, common, paths, names.
      {"echo $SHORT_TOKEN $FEATURE_TOKEN_ENABLED $KEY_PATH $SSH_AUTH_SOCK",
       "abc1234 true /home/ada/.ssh/id_ed25519 /tmp/ssh-XXXXabcd/agent.42\n", ""},
      {"echo $GIT_AUTHOR_NAME", "Ada Lovelace\n", ""},
      {"echo $HTTP_AUTHORIZATION", "Bearer eyJhbGciOi\n", "Bearer [redacted]\n"},
      {"echo $EDITOR", "vim-with-a-long-name\n", ""},
      {"env | grep -c TOKEN", "3\n", ""},
  };
  for (const auto& c : cases) {
    expect_masked(minimize(c.command, c.output, 0, state, &secrets), c.command, c.expected);
  }
}

// An env file printed by any command: the values under secret names go
// wherever they stand in the output, without any variable of the run.
TEST(SecretValues, ValuesOfEnvFileLinesInTheOutput) {
  const MinimizerState state = masking_state();
  const MaskCase cases[] = {
      {"cat < .env", "API_KEY=sk_test_abcdefghij123456\nPORT=8080\n", "API_KEY=sk[redacted]56\nPORT=8080\n"},
      // grep's file prefix, a value used again further down.
      {"grep -rn . . | head", ".env:1:API_KEY=sk_test_abcdefghij123456\nsrc/a.js:3:fetch(k, 'sk_test_abcdefghij123456')\n",
       ".env:1:API_KEY=sk[redacted]56\nsrc/a.js:3:fetch(k, 'sk[redacted]56')\n"},
      {"sed -n p .env", "SESSION_SECRET=\"two words-2 here\"  # comment\nexport DB_PASSWORD='hunter2hunter2'\n",
       "SESSION_SECRET=\"tw[redacted]re\"  # comment\nexport DB_PASSWORD='[redacted]'\n"},
      {"sed 1q .env.local", "JWT_SECRET=unquoted value 42 here # note\n", "JWT_SECRET=un[redacted]re # note\n"},
      // A quoted key over several lines, or with "\n" escapes.
      {"sed /^#/d .env",
       "TLS_PRIVATE_KEY=\"-----BEGIN KEY-----\n" + kPemBody1 + "\n-----END KEY-----\"\nNEXT=1\n",
       "TLS_PRIVATE_KEY=\"-----BEGIN KEY-----\nMI[redacted]C7\n-----END KEY-----\"\nNEXT=1\n"},
      {"sed -n p .env", "TLS_PRIVATE_KEY=\"-----BEGIN KEY-----\\n" + kPemBody1 + "\\n-----END KEY-----\"\n",
       "TLS_PRIVATE_KEY=\"--[redacted]--\"\n"},
      // Credentials by shape under any name.
      {"sed -n /URL/p .env", "MIRROR_URL=https://bot:s3cr3tpass@mirror.example.org/x\n",
       "MIRROR_URL=https://[redacted]@mirror.example.org/x\n"},
      // Short values, plain names, and "=" that assigns nothing stay.
      {"sed -n p .env", "API_KEY=abc\nNAME=some-long-plain-value\nAPI_TOKEN=${UPSTREAM_TOKEN}\n", ""},
      {"sed -n 4p src/a.js", "src/a.js:4:  const token = getToken(); // a==b\n", ""},
      {"./probe", "64 bytes from h: icmp_seq=1 ttl=56 time=11.2 ms\n", ""},
  };
  for (const auto& c : cases) {
    expect_masked(minimize(c.command, c.output, 0, state), c.command, c.expected);
  }
}

// The search reads only some windows of the output: a value at any offset,
// of any length from 8 up, at the very start or end, next to another or
// overlapping it, is still found.
TEST(SecretValues, FoundAtEveryOffsetAndLength) {
  for (size_t len = 8; len <= 14; ++len) {
    std::string value;
    // Letters of both cases and a digit: a value that could be a credential.
    for (size_t i = 0; i < len; ++i) value += static_cast<char>((i % 2 ? 'a' : 'A') + (i * 7 + len) % 26);
    value[len / 2] = static_cast<char>('0' + len % 10);
    SecretValues secrets;
    secrets.add_variable("SECRET", value);
    const std::string masked = "[redacted]";  // shorter than 16: masked whole
    for (size_t offset = 0; offset <= 12; ++offset) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{7}}) {
        std::string text = std::string(offset, '.') + value + std::string(after, '.');
        auto out = mask_secret_values(text, &secrets);
        ASSERT_TRUE(out.has_value()) << len << " " << offset << " " << after;
        EXPECT_EQ(*out, std::string(offset, '.') + masked + std::string(after, '.')) << len << " " << offset;
      }
    }
    auto twice = mask_secret_values(value + value + "|" + value, &secrets);
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(*twice, "[redacted][redacted]|[redacted]");
  }
  SecretValues overlapping;
  overlapping.add_variable("A_TOKEN", "abcdefgh1234");
  overlapping.add_variable("B_TOKEN", "1234ijklmnop");
  auto out = mask_secret_values("x abcdefgh1234ijklmnop y", &overlapping);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "x ab[redacted]op y");
  EXPECT_FALSE(mask_secret_values("abcdefgh123", &overlapping).has_value());
}

// Values looked for while the output came, a stretch of whole lines at a time, mask the text as
// looking through it whole does: whatever the stretches, when the run's values grew meanwhile,
// when the output holds values of its own, when the text moved.
TEST(SecretValues, LookedForAsTheOutputCame) {
  std::string text;
  for (int i = 0; i < 120; ++i) {
    if (i % 9 == 0) text += kToken + " at the start\n";
    else if (i % 9 == 4) text += "-rw-r--r-- 1 ada staff 42 Jan 1 10:00 " + kAws + "\n";
    else if (i % 9 == 7) text += kPemBody1 + kPemBody2 + "\n";
    else text += "plain line " + std::to_string(i) + " pa\\\"ss\\\\word-123 ends with " + kToken + "\n";
  }
  std::vector<size_t> line_ends;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) line_ends.push_back(at + 1);
  struct Case {
    const char* what;
    size_t lines_per_stretch;  // 0: nothing looked through ahead
    bool grows;                // a value the run set is added once the output is read
    std::string tail;          // printed after the stretches
  };
  const Case cases[] = {
      {"line by line", 1, false, ""},
      {"seven lines at a time", 7, false, ""},
      {"all at once", 1000, false, ""},
      {"nothing ahead", 0, false, ""},
      {"values grew", 5, true, "LATE " + std::string("late_value_12345678") + "\n"},
      {"the output's own values", 3, false, "API_KEY=sk_test_abcdefghij123456\nuse sk_test_abcdefghij123456\n"},
      {"a last line without a line feed", 4, false, "tail " + kToken},
  };
  for (const Case& c : cases) {
    SecretValues values = run_variables();
    std::string whole = text + c.tail;
    auto ahead = SecretScanAhead::open(values);
    ASSERT_NE(ahead, nullptr);
    for (size_t k = 0; c.lines_per_stretch && k < line_ends.size(); k += c.lines_per_stretch)
      ahead->advance(whole, line_ends[std::min(k + c.lines_per_stretch, line_ends.size()) - 1]);
    if (c.grows) values.add_variable("LATE_SECRET", "late_value_12345678");
    auto expected = mask_secret_values(whole, &values);
    auto got = mask_secret_values(whole, &values, whole, ahead.get());
    ASSERT_TRUE(expected.has_value()) << c.what;
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, *expected) << c.what;
    EXPECT_EQ(got->find(kToken), std::string::npos) << c.what;
    // The same text elsewhere: what was found in the first copy does not stand for it.
    std::string copy = whole;
    copy.replace(0, kToken.size(), std::string(kToken.size(), '.'));
    EXPECT_EQ(mask_secret_values(copy, &values, copy, ahead.get()), mask_secret_values(copy, &values)) << c.what;
  }
  // A value that holds a line feed could span two stretches: such values are not looked for ahead.
  SecretValues spanning;
  spanning.add_variable("MIRROR", "https://bot:pass\nword@mirror.example.org");
  EXPECT_EQ(SecretScanAhead::open(spanning), nullptr);
  EXPECT_EQ(SecretScanAhead::open(SecretValues()), nullptr);
}

// A listing read as it came, with the run's values looked for in it, ends as one read after.
TEST(SecretValues, ListingReadAsItCameMasksAlike) {
  const SecretValues secrets = run_variables();
  const MinimizerState state = masking_state();
  std::string output;
  for (int i = 0; i < 60; ++i)
    output += "-rw-r--r-- 1 ada staff " + std::to_string(100 + i) + " Jan 1 10:00 " + (i == 33 ? kToken : "f" + std::to_string(i)) + ".txt\n";
  auto lines = OutputLines::open("ls -la", state, &secrets);
  ASSERT_NE(lines, nullptr);
  for (size_t at = 0; at < output.size(); at += 700) lines->advance(std::string_view(output).substr(0, at));
  lines->advance(output);
  MinimizeOutcome came = minimize_kept("ls -la", output, 0, state, &secrets, lines.get());
  MinimizeOutcome after = minimize("ls -la", output, 0, state, &secrets);
  EXPECT_TRUE(came.changed);
  EXPECT_EQ(came.text, after.text);
  EXPECT_EQ(came.text.find(kToken), std::string::npos);
}
