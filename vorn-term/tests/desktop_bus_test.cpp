// Appearance and power assertions against mock desktop services on private
// buses (skipped where the mock library is not installed).
#include <gtest/gtest.h>

#include <cstdlib>

#include "vorn-term/appearance.hpp"
#include "vorn-term/power.hpp"
#include "vorn-term/tests/desktop_fixture.hpp"

using vorn::engine::MacOSAppearance;
using vorn::engine::MacOSPowerAssertionOptions;
using namespace vorn;

namespace {

constexpr MacOSAppearance Dark = MacOSAppearance::Dark;
constexpr MacOSAppearance Light = MacOSAppearance::Light;

// Each test gets its own mock process, started in SetUp and wound down in TearDown. Commands go
// out one line at a time and each is answered by one line, so a test can change the mock's state
// and then look at what the code under test did.
class MockDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the child is created, so a skipped test leaves mock_ empty.
    if (::access("/usr/bin/python3", X_OK) != 0 || ::access("/usr/bin/dbus-daemon", X_OK) != 0)
      GTEST_SKIP() << "no python3 or dbus-daemon";
    mock_.emplace(std::vector<std::string>{"/usr/bin/python3", VORN_TERM_FIXTURES "/desktop_mock.py"});
    ASSERT_TRUE(mock_->started());
    auto first = mock_->read_line();
    ASSERT_TRUE(first);
    // The mock's first line is either "skip" or "session=<address> system=<address>". Both markers
    // are 8 characters long, counting the space before "system=", hence the + 8 and - 8 when the
    // addresses are cut out.
    if (*first == "skip") GTEST_SKIP() << "python3-dbusmock not installed";
    auto s = first->find("session="), y = first->find(" system=");
    ASSERT_NE(s, std::string::npos);
    // Each test runs in a process of its own: the addresses are ours to set.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", first->substr(s + 8, y - s - 8).c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", first->substr(y + 8).c_str(), 1);
  }
  void TearDown() override {
    // Also runs after a skip, when there may be no child. finish() closes the mock's input and
    // waits for it to exit, so no mock outlives its test.
    if (mock_) mock_->finish();
  }
  // A lost answer is recorded without stopping the test and reads as an empty string, which
  // differs from the "[]" of an empty inhibitor list.
  std::string ask(const std::string& command) {
    auto a = mock_->ask(command);
    EXPECT_TRUE(a) << command;
    return a.value_or("");
  }
  std::optional<test::LineChild> mock_;
};

TEST(AppearanceWithoutBus, ReadsLightAndObserverStopsAtOnce) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(term::read_macos_appearance(), Light);
  test::Collector<MacOSAppearance> seen;
  auto stop = term::spawn_appearance_observer([&](MacOSAppearance a) { seen.push(a); });
  ASSERT_TRUE(stop);
  // With no bus to ask, the observer still reports a starting value once. The two stops that
  // follow show that stopping again is harmless.
  EXPECT_EQ(seen.wait_for(1), std::vector{Light});
  (*stop)();
  (*stop)();
}

TEST(AppearanceWithoutBus, StopRightAfterStartNeverHangs) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  // Stops that race the thread's start-up.
  for (int i = 0; i < 50; ++i) {
    auto stop = term::spawn_appearance_observer([](MacOSAppearance) {});
    ASSERT_TRUE(stop);
    (*stop)();
  }
}

TEST_F(MockDesktop, ReadsTheColorScheme) {
  // Must come before the portal command: this is the case of a working bus on which nobody answers
  // for settings.
  EXPECT_EQ(term::read_macos_appearance(), Light) << "no settings service on the bus";
  ask("portal 1");
  struct Case {
    int scheme;
    MacOSAppearance want;
  } cases[] = {{1, Dark}, {2, Light}, {0, Light}, {7, Light}};
  // 1 alone means dark; 0 (no preference) and the unknown 7 fall back to light.
  for (auto c : cases) {
    ask("scheme " + std::to_string(c.scheme));
    EXPECT_EQ(term::read_macos_appearance(), c.want) << c.scheme;
  }
}

TEST_F(MockDesktop, ObserverReportsEachChangeOnce) {
  ask("portal 1");
  test::Collector<MacOSAppearance> seen;
  auto stop = term::spawn_appearance_observer([&](MacOSAppearance a) { seen.push(a); });
  ASSERT_TRUE(stop);
  // Waiting for the first report before changing the scheme matters: a change made earlier could
  // be read as the starting value, and Dark would never be seen.
  EXPECT_EQ(seen.wait_for(1), std::vector{Dark});
  ask("scheme 2");
  EXPECT_EQ(seen.wait_for(2), (std::vector{Dark, Light}));
  // Announcements that change nothing (light again, no preference) are not
  // reported: the next report is the change back to dark.
  ask("scheme 2");
  ask("scheme 0");
  ask("scheme 1");
  // wait_for returns the whole list, not just three values, so a repeated Light would show up here
  // as a wrong third element.
  EXPECT_EQ(seen.wait_for(3), (std::vector{Dark, Light, Dark}));
  (*stop)();
  (*stop)();
}

using Flag = std::optional<bool>;
// An empty Flag leaves the option unset, which the cases below test apart from an explicit false.
// The four parameters share one type, so their order is not checked by the compiler.
MacOSPowerAssertionOptions flags(Flag idle, Flag system, Flag user, Flag display) {
  MacOSPowerAssertionOptions o;
  o.idle = idle;
  o.system = system;
  o.user = user;
  o.display = display;
  return o;
}
MacOSPowerAssertionOptions reason(std::optional<std::string> text) {
  MacOSPowerAssertionOptions o;
  o.reason = std::move(text);
  return o;
}

// Takes the first string of each inner list by looking for [" and reading up to the next quote:
// [["sleep", "x"], ["idle", "y"]] gives sleep, idle, and [] gives nothing. Strings with escaped
// quotes would be cut short.
std::vector<std::string> whats(const std::string& json) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = json.find("[\"", at)) != std::string::npos; ++at)
    out.push_back(json.substr(at + 2, json.find('"', at + 2) - at - 2));
  return out;
}

TEST_F(MockDesktop, PowerAssertionsTakeTheAskedKinds) {
  ask("logind");
  ask("saver");
  struct Case {
    const char* label;
    MacOSPowerAssertionOptions options;
    // Asking for nothing, or turning everything off, still yields an idle inhibitor; display alone
    // yields none here, since it goes to the screen saver.
    std::vector<std::string> login;  // login manager inhibitors, in order
    bool display;
  } cases[] = {
      {"none", {}, {"idle"}, false},
      {"idle false", flags(false, {}, {}, {}), {"idle"}, false},
      {"all false", flags(false, false, false, false), {"idle"}, false},
      {"display", flags({}, {}, {}, true), {}, true},
      {"system and user", flags({}, true, true, {}), {"sleep", "idle"}, false},
      {"idle and display", flags(true, {}, {}, true), {"idle"}, true},
  };
  for (auto& c : cases) {
    auto held = term::acquire_power_assertions(c.options);
    ASSERT_TRUE(held) << c.label << ": " << held.error().message;
    EXPECT_EQ(whats(ask("inhibitors")), c.login) << c.label;
    EXPECT_TRUE((*held)->release()) << c.label;
    // Polled because the login manager notices a closed inhibitor descriptor in its own time. The
    // list must be empty before the next case, or that case would see this one's entries.
    EXPECT_TRUE(test::eventually([&] { return ask("inhibitors") == "[]"; })) << c.label;
  }
  // Two of the six cases ask for display, so two Inhibit calls are expected, each undone with the
  // cookie the mock gave for it (42, then 43). The other four must leave the screen saver alone.
  std::string calls = ask("saver-calls");
  EXPECT_EQ(calls,
            "[[\"Inhibit\", [\"Vorn agent session\", \"Vorn agent session\"]], [\"UnInhibit\", [\"42\"]], "
            "[\"Inhibit\", [\"Vorn agent session\", \"Vorn agent session\"]], [\"UnInhibit\", [\"43\"]]]");
}

TEST_F(MockDesktop, PowerAssertionReasons) {
  ask("logind");
  struct Case {
    // A missing or blank reason becomes the default text, while a reason with content keeps its
    // outer spaces and its UTF-8 bytes unchanged.
    std::optional<std::string> reason;
    std::string shown;
  } cases[] = {{std::nullopt, "Vorn agent session"},
               {"   ", "Vorn agent session"},
               {" build  ", " build  "},
               {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}};
  for (auto& c : cases) {
    auto held = term::acquire_power_assertions(reason(c.reason));
    ASSERT_TRUE(held);
    auto list = ask("inhibitors");
    EXPECT_NE(list.find("\"" + c.shown + "\""), std::string::npos) << list;
  }
  // The explicit length 3 keeps the NUL and the b; built from the literal alone, the string would
  // end after a.
  auto nul = term::acquire_power_assertions(reason(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "Power assertion strings must not contain NUL bytes");
  // release() is never called in this test, so an empty list shows that destroying the handle
  // gives the inhibitor back.
  EXPECT_TRUE(test::eventually([&] { return ask("inhibitors") == "[]"; }));
}

TEST_F(MockDesktop, ReleasedExactlyOnce) {
  ask("logind");
  ask("saver");
  {
    auto held = term::acquire_power_assertions(flags(true, {}, {}, true));
    ASSERT_TRUE(held);
    EXPECT_TRUE((*held)->release());
    // A descriptor opened now may reuse the released number: a second
    // release must not close it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_TRUE((*held)->release());
    // F_GETFD returns -1 on a closed descriptor, which would betray a second close of the reused
    // number.
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
    EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  EXPECT_TRUE(test::eventually([&] { return ask("inhibitors") == "[]"; }));
  auto calls = ask("saver-calls");
  // Counted after two releases and the handle's destruction, so 1 covers all three ways of giving
  // back.
  size_t uninhibits = 0;
  for (size_t at = 0; (at = calls.find("UnInhibit", at)) != std::string::npos; ++at) ++uninhibits;
  EXPECT_EQ(uninhibits, 1u) << calls;
}

TEST_F(MockDesktop, FailedSecondAssertionGivesBackTheFirst) {
  ask("logind");  // no screen saver service
  // The idle inhibitor can be had from the login manager but the display one cannot, so the call
  // fails halfway with something already held.
  auto held = term::acquire_power_assertions(flags(true, {}, {}, true));
  ASSERT_FALSE(held);
  // rfind with position 0 tests for a prefix; the error number after the minus sign is left open.
  EXPECT_EQ(held.error().message.rfind("Failed to acquire macOS power assertion PreventDisplaySleep (IOReturn=-", 0), 0u)
      << held.error().message;
  // The screen saver service's own reason follows the text callers match.
  EXPECT_NE(held.error().message.find(") (screen saver Inhibit: "), std::string::npos) << held.error().message;
  EXPECT_TRUE(test::eventually([&] { return ask("inhibitors") == "[]"; }));
}

TEST(PowerWithoutBus, StartFails) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  // Default options ask for the idle kind, hence PreventIdleSystemSleep in the message.
  auto held = term::acquire_power_assertions({});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message.rfind("Failed to acquire macOS power assertion PreventIdleSystemSleep (IOReturn=-", 0),
            0u)
      << held.error().message;
  EXPECT_NE(held.error().message.find(") (system bus: "), std::string::npos) << held.error().message;
}

}  // namespace
