/*
 * Pins down how shell variables store, transform, render and scope their values, mostly with
 * bash's own notation as the expected text. The one-letter helpers build assigned values, which go
 * through assign into a ShellVariable, and render prints the stored array back so that indices and
 * order are visible. The later tests put such variables into a VariableEnvironment, whose scopes
 * are pushed and popped in pairs and decide which variable a name reaches. Failures are compared
 * by their message text, so rewording an error breaks tests here.
 */
#include "tolv-core/variables.hpp"

#include <gtest/gtest.h>

using namespace tolv;

namespace {

AssignedValue S(std::string s) { return AssignedValue::make_scalar(std::move(s)); }
AssignedValue A(std::vector<ArrayElement> e) { return AssignedValue::make_array(std::move(e)); }
// A word without a key takes its place from its position; the next helper gives the key
// explicitly.
ArrayElement W(std::string v) { return {std::nullopt, std::move(v)}; }
ArrayElement K(std::string k, std::string v) { return {std::move(k), std::move(v)}; }

std::string render(const ShellVariable& v) { return *v.value.format_array_entries(true, nullptr); }

// Declared but without a value. The kind must be set beforehand, since a literal assigned to a
// plain variable becomes an indexed array.
ShellVariable assoc() {
  ShellVariable v;
  v.value = ShellValue(ShellValue::Unset{UnsetKind::AssociativeArray});
  return v;
}

}  // namespace

TEST(ShellVariableAssign, ScalarsAndArrays) {
  ShellVariable a;
  ASSERT_TRUE(a.assign(A({W("x"), W("y")}), false).ok());
  // A scalar assigned to an array replaces element 0 and leaves the others alone.
  ASSERT_TRUE(a.assign(S("z"), false).ok());
  EXPECT_EQ(render(a), "([0]=\"z\" [1]=\"y\")");
  ASSERT_TRUE(a.assign(A({W("q")}), true).ok());
  EXPECT_EQ(render(a), "([0]=\"z\" [1]=\"y\" [2]=\"q\")");

  ShellVariable b;
  ASSERT_TRUE(b.assign(A({K("5", "p")}), false).ok());
  // Appending continues after the highest index, not after the element count: one element at 5
  // puts the next at 6.
  ASSERT_TRUE(b.assign(A({W("q")}), true).ok());
  EXPECT_EQ(render(b), "([5]=\"p\" [6]=\"q\")");

  ShellVariable s("abc");
  // Appending an array to a scalar first turns the scalar into element 0.
  ASSERT_TRUE(s.assign(A({W("d")}), true).ok());
  EXPECT_EQ(render(s), "([0]=\"abc\" [1]=\"d\")");

  ShellVariable lit;
  // An explicit key moves the counter for the words after it, so `c` follows 5 and lands at 6.
  ASSERT_TRUE(lit.assign(A({W("a"), K("5", "b"), W("c")}), false).ok());
  EXPECT_EQ(render(lit), "([0]=\"a\" [5]=\"b\" [6]=\"c\")");

  ShellVariable m = assoc();
  // On an associative array the scalar goes under the key "0". This rendering has a space before
  // the closing parenthesis, unlike the indexed one.
  ASSERT_TRUE(m.assign(S("z"), false).ok());
  EXPECT_EQ(render(m), "([0]=\"z\" )");
}

// The first element decides how an associative literal is read. If it has no key, the elements
// pair up as key and value, a missing last value is empty, and a later `[x]=1` is taken as plain
// text. If it has a key, words without one are dropped. The expected texts list entries in the
// table's order, not in the order of insertion, so a change of hash or table growth shows up here.
TEST(ShellVariableAssign, AssociativeLiterals) {
  struct Case {
    std::vector<ArrayElement> elems;
    std::string want;
  } cases[] = {
      {{W("a"), W("1"), W("b"), W("2")}, "([b]=\"2\" [a]=\"1\" )"},
      {{W("a"), W("1"), W("b")}, "([b]=\"\" [a]=\"1\" )"},
      {{K("x", "1"), W("k"), W("w")}, "([x]=\"1\" )"},
      {{W("k"), K("x", "1")}, "([k]=\"[x]=1\" )"},
      {{W("k")}, "([k]=\"\" )"},
      {{K("b", "1"), K("a", "2"), K("B", "3"), K("two words", "x")}, "([B]=\"3\" [b]=\"1\" [a]=\"2\" [\"two words\"]=\"x\" )"},
  };
  for (auto& c : cases) {
    ShellVariable m = assoc();
    ASSERT_TRUE(m.assign(A(c.elems), false).ok());
    EXPECT_EQ(render(m), c.want);
  }
}

TEST(ShellVariableAssign, Transforms) {
  ShellVariable i;
  i.treat_as_integer = true;
  ASSERT_TRUE(i.assign(S("5"), false).ok());
  // Append on an integer variable adds, 5 + 3 = 8, where a text variable would become "53".
  ASSERT_TRUE(i.assign(S("3"), true).ok());
  EXPECT_EQ(*i.value.to_text_static(), "8");
  // Without an evaluator, text that is not a number is stored as 0.
  ASSERT_TRUE(i.assign(S("abc"), false).ok());
  EXPECT_EQ(*i.value.to_text_static(), "0");
  ASSERT_TRUE(i.assign(S("9223372036854775807"), false).ok());
  // The sum wraps around in 64 bits: the largest value plus 1 becomes the smallest.
  ASSERT_TRUE(i.assign(S("1"), true).ok());
  EXPECT_EQ(*i.value.to_text_static(), "-9223372036854775808");

  // With an evaluator, integer variables store what the expression computes.
  IntegerEvaluator eval = [](std::string_view t) -> Result<int64_t> { return t == "1+2" ? 3 : 0; };
  ShellVariable e;
  e.treat_as_integer = true;
  ASSERT_TRUE(e.assign(S("1+2"), false, &eval).ok());
  EXPECT_EQ(*e.value.to_text_static(), "3");

  ShellVariable u;
  u.transform_on_update = UpdateTransform::Uppercase;
  ASSERT_TRUE(u.assign(S("ab"), false).ok());
  ASSERT_TRUE(u.assign(S("cd"), true).ok());
  EXPECT_EQ(*u.value.to_text_static(), "ABCD");
  // The literal is split because a hex escape would otherwise take the following `e` as another
  // digit. The sharp s has no single-character uppercase form and stays as it is.
  ASSERT_TRUE(u.assign(S("stra\xc3\x9f" "e"), false).ok());
  EXPECT_EQ(*u.value.to_text_static(), "STRAßE");

  ShellVariable c;
  c.transform_on_update = UpdateTransform::Capitalize;
  ASSERT_TRUE(c.assign(S("hELLO"), false).ok());
  EXPECT_EQ(*c.value.to_text_static(), "Hello");
  // Capitalizing works on the joined value, not on the appended piece: "Hello" + " WORLD" keeps
  // one capital at the start and lowers the rest.
  ASSERT_TRUE(c.assign(S(" WORLD"), true).ok());
  EXPECT_EQ(*c.value.to_text_static(), "Hello world");

  ShellVariable l;
  l.transform_on_update = UpdateTransform::Lowercase;
  ASSERT_TRUE(l.assign(A({W("\xc3\x80" "B")}), false).ok());
  EXPECT_EQ(*l.value.to_text_static(), "\xc3\xa0" "b");

  // Here only initials change, so "wORLD" keeps its tail, and the no-break space counts as a word
  // separator.
  EXPECT_EQ(capitalize_word_initials("hello wORLD\xc2\xa0x"), "Hello WORLD\xc2\xa0X");
}

TEST(ShellVariableAssign, ReadonlyAndDynamic) {
  ShellVariable r;
  ASSERT_TRUE(r.assign(A({W("1"), W("2")}), false).ok());
  r.readonly = true;
  EXPECT_EQ(r.assign(S("x"), false).error().message(), "cannot mutate readonly variable");
  // bash refuses element assignment to a readonly array as well.
  EXPECT_FALSE(r.assign_at_index("0", "3", false).ok());
  EXPECT_EQ(render(r), "([0]=\"1\" [1]=\"2\")");

  int calls = 0;
  ShellVariable d(ShellValue(ShellValue::Dynamic{[&](InterpreterAccess*) {
                                                   ++calls;
                                                   return ShellValue(std::string("dyn"));
                                                 },
                                                 {},
                                                 {},
                                                 {}}));
  // A scalar assignment to a dynamic variable succeeds but does not replace the dynamic value; the
  // array assignment further down does.
  ASSERT_TRUE(d.assign(S("x"), false).ok());
  EXPECT_TRUE(d.value.is_dynamic());
  EXPECT_EQ(d.assign_at_index("1", "x", false).error().message(),
            "not yet implemented: assigning to index of non-array variable");
  ASSERT_TRUE(d.assign(A({W("a")}), false).ok());
  EXPECT_TRUE(d.value.is_indexed());
}

TEST(ShellValue, IndexingAndReading) {
  ShellVariable v;
  ASSERT_TRUE(v.assign(A({K("0", "x"), K("5", "y"), K("10", "z")}), false).ok());
  const auto& val = v.value;
  // Negative indices count back from one past the highest index, as in bash.
  EXPECT_EQ(**val.get_at("-1", nullptr), "z");
  // The highest index is 10, so counting starts from 11: -11 gives 0, while -12 gives -1 and
  // fails.
  EXPECT_EQ(**val.get_at("-11", nullptr), "x");
  EXPECT_EQ(val.get_at("-12", nullptr).error().message(), "array index out of range: -12");
  // A gap in a sparse array is a successful read with no value, distinct from the range error
  // above.
  EXPECT_FALSE(val.get_at("3", nullptr)->has_value());
  EXPECT_EQ(**val.get_at("x", nullptr), "x");  // text reads as index 0
  EXPECT_EQ(val.element_keys(nullptr), (std::vector<std::string>{"0", "5", "10"}));
  EXPECT_EQ(val.element_values(nullptr), (std::vector<std::string>{"x", "y", "z"}));

  ShellValue s(std::string("hi"));
  // A scalar reads as an array holding only element 0. Text that is no number counts as 0, and -1
  // is 1 - 1 = 0.
  for (const char* idx : {"0", "", "-1", "abc", "+", "-"}) EXPECT_EQ(**s.get_at(idx, nullptr), "hi") << idx;
  EXPECT_FALSE(s.get_at("1", nullptr)->has_value());

  // The plain text of an indexed array is its element 0, so one that starts at 1 has none.
  ShellValue no0(IndexedArray{{1, "a"}});
  EXPECT_FALSE(no0.to_text_static());
  ShellValue am(AssociativeMap{{"k", "v"}});
  EXPECT_FALSE(am.to_text_static());

  EXPECT_EQ(ShellValue(std::string("s")).unset_index("0").error().message(), "variable is not an array");
  ShellValue ui(ShellValue::Unset{UnsetKind::IndexedArray});
  // False means that nothing was there to remove, which is not an error; a scalar, by contrast, is
  // refused above.
  EXPECT_FALSE(*ui.unset_index("0"));
  ShellValue ia(IndexedArray{{0, "a"}, {3, "b"}});
  // One past the highest index is 4, so -1 removes element 3.
  EXPECT_TRUE(*ia.unset_index("-1"));
  EXPECT_EQ(ia.element_keys(nullptr), std::vector<std::string>{"0"});

  // Even an empty array keeps its kind and cannot be converted to the other one.
  ShellValue conv(AssociativeMap{});
  EXPECT_EQ(conv.convert_to_indexed_array().error().message(), "cannot convert associative array to indexed array");
  ShellValue conv2(IndexedArray{});
  EXPECT_EQ(conv2.convert_to_associative_array().error().message(), "cannot convert indexed array to associative array");
}

TEST(ShellValue, RenderingsAndAttributes) {
  ShellVariable v;
  ASSERT_TRUE(v.assign(A({K("0", "a"), K("2", "b c")}), false).ok());
  v.exported = v.readonly = v.treat_as_integer = true;
  // The letters come in a fixed order, whatever order the attributes were set in.
  EXPECT_EQ(v.attribute_flags(nullptr), "airx");
  EXPECT_EQ(ShellVariable("x").attribute_flags(nullptr), "");
  EXPECT_EQ(*v.value.format_for_declare("2", nullptr), "'b c'");
  EXPECT_EQ(*v.value.format_for_declare("9", nullptr), "");
  // A single quote cannot be escaped inside single quotes, so the text closes them, adds \' and
  // opens them again.
  EXPECT_EQ(*ShellValue(std::string("it's")).format_for_declare(std::nullopt, nullptr), "'it'\\''s'");
  EXPECT_EQ(*ShellValue(std::string("a b")).format_array_entries(false, nullptr), "'a b'");
  // Array entries use double quotes, where `"` and `$` need a backslash.
  EXPECT_EQ(*ShellValue(IndexedArray{{0, "d\"$"}}).format_array_entries(true, nullptr), "([0]=\"d\\\"\\$\")");
}

TEST(VariableEnvironment, ScopesAndUnset) {
  VariableEnvironment env;
  ASSERT_TRUE(env.update_or_add("x", S("glob"), UpdateAdjustment::Standard, ScopeFilter::AnyScope, ScopeType::Global).ok());
  env.push_scope(ScopeType::Local);
  ASSERT_TRUE(env.add("x", ShellVariable("1"), ScopeType::Local).ok());
  auto removed = env.unset("x");
  ASSERT_TRUE(removed.ok() && removed->has_value());
  // The placeholder keeps the global hidden for the rest of the function.
  EXPECT_FALSE(env.is_set("x"));
  EXPECT_EQ(*env.get_str("x", nullptr), "");
  ASSERT_TRUE(env.pop_scope(ScopeType::Local).ok());
  EXPECT_EQ(*env.get_str("x", nullptr), "glob");

  // At global level unset leaves no placeholder: the second call finds nothing, and the lookup has
  // no value instead of an empty one.
  ASSERT_TRUE(env.unset("x")->has_value());
  EXPECT_FALSE(env.unset("x")->has_value());
  EXPECT_FALSE(env.get_str("x", nullptr));

  ShellVariable ro("v");
  ro.readonly = true;
  ASSERT_TRUE(env.add("ro", std::move(ro), ScopeType::Global).ok());
  EXPECT_EQ(env.unset("ro").error().message(), "cannot mutate readonly variable");
  EXPECT_TRUE(env.is_set("ro"));

  env.push_scope(ScopeType::Local);
  // A mismatched pop reports the error but still removes the scope. The depth falls from 2 to 1,
  // and the next add therefore finds no local scope.
  auto st = env.pop_scope(ScopeType::Command);
  EXPECT_EQ(st.error().message(), "unexpected environment scope type: expected 'command', found 'local'");
  EXPECT_EQ(env.depth(), 1u);
  EXPECT_EQ(env.add("y", ShellVariable("1"), ScopeType::Local).error().message(),
            "environment scope required for new variable is not available");
}

TEST(VariableEnvironment, ExportsAndElements) {
  VariableEnvironment env;
  env.export_on_modify = true;
  ASSERT_TRUE(env.update_or_add("n", S("1"), UpdateAdjustment::Standard, ScopeFilter::AnyScope, ScopeType::Global).ok());
  EXPECT_TRUE(env.get("n")->second->exported);
  // The request to unexport wins over export_on_modify, which would otherwise mark each modified
  // variable.
  ASSERT_TRUE(env.update_or_add("m", S("1"), UpdateAdjustment::UnexportRequest, ScopeFilter::AnyScope, ScopeType::Global).ok());
  EXPECT_FALSE(env.get("m")->second->exported);
  env.export_on_modify = false;

  ShellVariable gx("g");
  gx.exported = true;
  ASSERT_TRUE(env.add("X", std::move(gx), ScopeType::Global).ok());
  env.push_scope(ScopeType::Local);
  ASSERT_TRUE(env.add("X", ShellVariable("l"), ScopeType::Local).ok());
  // The local X hides the global in lookups, but it is not exported, so the exported set still
  // carries the global's "g".
  auto exported = env.exported_variables();
  ASSERT_TRUE(exported.count("X"));
  EXPECT_EQ(*exported["X"]->value.to_text_static(), "g");
  ASSERT_TRUE(env.pop_scope(ScopeType::Local).ok());

  struct Case {
    const char* index;
    const char* want;
  } cases[] = {{"3", "([3]=\"v\")"}, {"-1", "([0]=\"v\")"}, {"k", "([0]=\"v\")"}};
  // Unsetting `arr` each round makes the element assignment create the array anew. With no
  // elements to count back from, -1 lands at 0 instead of failing.
  for (auto& c : cases) {
    ASSERT_TRUE(env.update_or_add_array_element("arr", c.index, "v", ScopeFilter::AnyScope, ScopeType::Global).ok());
    EXPECT_EQ(*env.get("arr")->second->value.format_array_entries(true, nullptr), c.want);
    ASSERT_TRUE(env.unset("arr").ok());
  }
}

TEST(VariableEnvironment, ExportedListInTableOrderInnermostFirst) {
  VariableEnvironment env;
  auto exported = [](const char* text) {
    ShellVariable v{std::string(text)};
    v.exported = true;
    return v;
  };
  for (const char* name : {"b", "B", "a", "ab", "_x"}) ASSERT_TRUE(env.add(name, exported("g"), ScopeType::Global).ok());
  ASSERT_TRUE(env.add("hidden", ShellVariable("h"), ScopeType::Global).ok());
  env.push_scope(ScopeType::Local);
  ASSERT_TRUE(env.add("ab", exported("l"), ScopeType::Local).ok());
  std::string listed;
  for (const auto& [name, var] : env.exported_variable_list())
    listed += std::string(name) + "=" + *var->value.to_text_static() + " ";
  // The local `ab` comes first and its global namesake is left out. Within a scope the order is
  // the table's, neither alphabetical nor by insertion, and `hidden` is missing because it was
  // never exported.
  EXPECT_EQ(listed, "ab=l B=g b=g a=g _x=g ");
  ASSERT_TRUE(env.pop_scope(ScopeType::Local).ok());
}

TEST(VariableNames, Validity) {
  for (const char* ok : {"_x1", "A", "_"}) EXPECT_TRUE(is_valid_variable_name(ok)) << ok;
  // The last one is an accented letter in UTF-8: only ASCII letters count.
  for (const char* bad : {"", "1x", "a-b", "\xc3\xa9"}) EXPECT_FALSE(is_valid_variable_name(bad)) << bad;
}

TEST(VariableEnvironment, UnsetArrayElement) {
  VariableEnvironment env;
  ShellVariable m;
  m.value = ShellValue(AssociativeMap{{"a b", "1"}, {"2", "x"}});
  ASSERT_TRUE(env.add("m", std::move(m), ScopeType::Global).ok());
  ASSERT_TRUE(env.add("a", ShellVariable(ShellValue::indexed_array_from_strs({"p", "q", "r", "s"})), ScopeType::Global).ok());
  // Knows two expressions and fails on anything else, so a subscript evaluated by mistake shows up
  // as an error.
  IntegerEvaluator eval = [](std::string_view t) -> Result<int64_t> {
    if (t == "1+1") return 2;
    if (t == "-1") return -1;
    return fail(Error::with_text(ErrorKind::EvalError, "bad"));
  };
  EXPECT_TRUE(*unset_array_element(env, "m", "a b", eval));  // the key, never evaluated
  EXPECT_TRUE(*unset_array_element(env, "a", "1+1", eval));
  // Removing index 2 left 0, 1 and 3, so -1 is 4 - 1 = 3 and removes "s".
  EXPECT_TRUE(*unset_array_element(env, "a", "-1", eval));
  EXPECT_EQ(env.get("a")->second->value.element_values(nullptr), (std::vector<std::string>{"p", "q"}));
  // The evaluator's failure is passed on to the caller.
  EXPECT_FALSE(unset_array_element(env, "a", "@@", eval).ok());
}
