// declare, typeset, local and readonly: create variables, change their
// attributes and values, and list them in a form the shell reads back.
#include <algorithm>
#include <array>
#include <span>

#include "tolv-builtins/record_fields.hpp"
#include "tolv-builtins/variable_builtins.hpp"
#include "tolv-core/environment_import.hpp"
#include "tolv-core/execution.hpp"

namespace tolv::builtins {

namespace {

struct AttributeGroup {
  char letter;
  const char* group;
  const char* help;
};

// The attributes with a minus (set) and a plus (clear) form.
constexpr std::array<AttributeGroup, 10> kGroups{{
    {'a', "MakeIndexedArrayFlag", "Make the variable an indexed array."},
    {'A', "MakeAssociativeArrayFlag", "Make the variable an associative array."},
    {'c', "CapitalizeValueOnAssignmentFlag", "Enable capitalize-on-assignment for the variable."},
    {'i', "MakeIntegerFlag", "Mark the variable as integer-typed"},
    {'l', "LowercaseValueOnAssignmentFlag", "Enable lowercase-on-assignment for the variable."},
    {'n', "MakeNameRefFlag", "Mark the variable as a name reference"},
    {'r', "MakeReadonlyFlag", "Mark the variable as read-only."},
    {'t', "MakeTracedFlag", "Enable tracing for the variable."},
    {'u', "UppercaseValueOnAssignmentFlag", "Enable uppercase-on-assignment for the variable."},
    {'x', "MakeExportedFlag", "Mark the variable for export."},
}};

// The index of the attribute group of `letter` in kGroups (its size for none).
constexpr size_t group_of(char letter) {
  switch (letter) {
    case 'a': return 0;
    case 'A': return 1;
    case 'c': return 2;
    case 'i': return 3;
    case 'l': return 4;
    case 'n': return 5;
    case 'r': return 6;
    case 't': return 7;
    case 'u': return 8;
    case 'x': return 9;
    default: return kGroups.size();
  }
}
static_assert([] {
  for (size_t i = 0; i < kGroups.size(); ++i)
    if (group_of(kGroups[i].letter) != i) return false;
  return true;
}());

enum class DeclarationMode : uint8_t { Declare = 0, Local = 1, Readonly = 2 };

struct DeclareCommand {
  bool function_names_or_defs_only = false;
  bool function_names_only = false;
  bool create_global = false;
  bool locals_inherit_from_prev_scope = false;
  bool print = false;
  // One per attribute of kGroups, in its order.
  std::array<Toggle, kGroups.size()> attributes{};

  // +1 asks to set the attribute, -1 to clear it, 0 nothing. The clearing
  // wins when both forms are given, and setting one case change clears the
  // other two (so two of them given together clear each other).
  int ask(char letter) const {
    const size_t i = group_of(letter);
    if (i >= kGroups.size()) return 0;
    const Toggle& t = attributes[i];
    bool cleared = t.cleared;
    if (letter == 'c' || letter == 'l' || letter == 'u') {
      for (char other : {'c', 'l', 'u'})
        if (other != letter && attributes[group_of(other)].set) cleared = true;
    }
    return cleared ? -1 : t.set ? 1 : 0;
  }
  // A listing selects by the attributes given with "-", also when the "+"
  // form came too; the "+" forms alone select nothing, as in bash.
  bool lists_by(size_t group) const { return attributes[group].set; }
  bool sets(char letter) const {
    const size_t i = group_of(letter);
    return i < kGroups.size() && attributes[i].set;
  }

  static constexpr const char* about = "Display or update variables and their attributes";
  static constexpr const char* override_usage = "declare [OPTIONS] [DECLARATIONS]...";
  static constexpr bool plus_words = true;
  static auto fields() {
    using namespace fields;
    using R = DeclareCommand;
    return std::tuple_cat(
        std::make_tuple(
            flag("function_names_or_defs_only", U'f', &R::function_names_or_defs_only,
                 "Constrain to function names or definitions"),
            flag("function_names_only", U'F', &R::function_names_only, "Constrain to function names only"),
            flag("create_global", U'g', &R::create_global, "Create global variable, if applicable"),
            flag("locals_inherit_from_prev_scope", U'I', &R::locals_inherit_from_prev_scope,
                 "When creating a local variable that shadows another variable of the same name, then initialize "
                 "it with the contents and attributes of the variable being shadowed"),
            flag("print", U'p', &R::print, "Display each item's attributes and values")),
        per_row<kGroups.size()>([](size_t i) {
          const auto& g = kGroups[i];
          return toggle(g.group, static_cast<char32_t>(g.letter), &R::attributes, g.help).at(i);
        }));
  }
  TOLV_RECORD_SELF_MAPPING(DeclareCommand)
};

struct ParsedDeclaration {
  std::string name;
  std::optional<std::string> index;
  std::optional<AssignedValue> value;
  bool append = false;
  bool declares_array = false;
};

// Takes the word's texts over. A list given to one element (name[i]=(...))
// is the caller's to reject first.
ParsedDeclaration parse_declaration(ArgumentWord&& word) {
  ParsedDeclaration d;
  if (auto* text = std::get_if<std::string>(&word.word)) {
    size_t open = text->find('[');
    if (open != std::string::npos && open > 0 && text->size() > open + 1 && text->back() == ']') {
      d.name = text->substr(0, open);
      d.index = text->substr(open + 1, text->size() - open - 2);
      d.declares_array = true;
    } else {
      d.name = std::move(*text);
    }
    return d;
  }
  auto& a = std::get<AssignmentArgument>(word.word);
  d.name = std::move(a.name);
  d.append = a.append;
  d.declares_array = a.index || a.value.is_array;
  d.index = std::move(a.index);
  d.value = std::move(a.value);
  return d;
}

bool has_function_frame(const Interpreter& shell) { return shell.function_count > 0; }

struct Declarer {
  ExecutionContext& ctx;
  const DeclareCommand& cmd;
  DeclarationMode mode;
  bool assign_only = false;
  InterpreterAccess access{ctx.shell};
  bool stopped = false;  // a word's failure ended the command

  bool makes_readonly() const { return (mode == DeclarationMode::Readonly && !assign_only) || cmd.ask('r') > 0; }

  Interpreter& shell() { return ctx.shell; }

  // A failure that ends this word only: reported, status 1.
  Result<bool> word_failed(const std::string& name, const Error& e) {
    // An unset variable under nounset ends the shell, as anywhere else.
    if (e.fatal()) return fail(e);
    if (e.abandons_command()) return fail(wrap_builtin_error(ctx.command_name, e));
    if (e.kind() == ErrorKind::ReadonlyVariable) ctx.shell.refused_readonly_declaration = true;
    auto st = write_err(ctx, ctx.command_name + ": " + name + ": " + e.message());
    if (!st.ok()) return fail(std::move(st).error());
    return false;
  }
  Result<bool> word_failed_text(const std::string& name, const std::string& text) {
    auto st = write_err(ctx, ctx.command_name + ": " + name + ": " + text);
    if (!st.ok()) return fail(std::move(st).error());
    return false;
  }

  bool passes_filters(const ShellVariable& v) const {
    if (!v.enumerable) return false;
    if (mode == DeclarationMode::Readonly && !v.readonly) return false;
    // Only attributes asked to be set select what a listing shows; bash
    // ignores the + forms there.
    for (size_t i = 0; i < kGroups.size(); ++i) {
      if (!cmd.lists_by(i)) continue;
      bool has = false;
      switch (kGroups[i].letter) {
        case 'a': has = v.value.is_indexed_kind(); break;
        case 'A': has = v.value.is_assoc_kind(); break;
        case 'c': has = v.transform_on_update == UpdateTransform::Capitalize; break;
        case 'i': has = v.treat_as_integer; break;
        case 'l': has = v.transform_on_update == UpdateTransform::Lowercase; break;
        case 'n': has = v.treat_as_nameref; break;
        case 'r': has = v.readonly; break;
        case 't': has = v.trace; break;
        case 'u': has = v.transform_on_update == UpdateTransform::Uppercase; break;
        case 'x': has = v.exported; break;
      }
      if (!has) return false;
    }
    return true;
  }

  // Whether the innermost function has saved its options with `local -`.
  bool options_saved_locally() {
    for (auto it = shell().call_stack.rbegin(); it != shell().call_stack.rend(); ++it)
      if (it->kind == CallFrameKind::Function) return it->saved_set_options.has_value();
    return false;
  }

  Status list_variables(bool declaration_form) {
    ScopeFilter filter = mode == DeclarationMode::Local ? ScopeFilter::InnermostLocalOnly : ScopeFilter::AnyScope;
    bool filtered = false;
    for (size_t i = 0; i < kGroups.size(); ++i) filtered |= cmd.lists_by(i);
    if (declaration_form && !filtered && mode != DeclarationMode::Readonly && options_saved_locally()) {
      auto st = write_out(ctx, "local -");
      if (!st.ok()) return st;
    }
    for (const auto& [name, var] : sorted_variables(shell(), filter)) {
      if (!passes_filters(*var)) continue;
      // The name=value form is the one `set` shows: variables without a
      // value, and those computed when read, are left out.
      if (!declaration_form && (var->value.is_unset() || var->value.is_dynamic())) continue;
      std::string line = declaration_form ? declaration_line(name, *var, access) : assignment_line(name, *var, access);
      auto st = write_out(ctx, line);
      if (!st.ok()) return st;
    }
    return {};
  }

  bool function_passes_filters(const RegisteredFunction& fn) const {
    if (mode == DeclarationMode::Readonly && !fn.readonly) return false;
    if (cmd.ask('x') > 0 && !fn.exported) return false;
    if (cmd.ask('r') > 0 && !fn.readonly) return false;
    if (cmd.ask('t') > 0 && !fn.trace) return false;
    for (char letter : {'c', 'l', 'u'})
      if (cmd.ask(letter) > 0 && fn.case_attribute != letter) return false;
    // No function is an array, an integer or a reference.
    for (char letter : {'a', 'A', 'i', 'n'})
      if (cmd.ask(letter) > 0) return false;
    return true;
  }

  Status list_functions(bool names_only) {
    for (const auto& [name, fn] : sorted_functions(shell())) {
      if (!function_passes_filters(*fn)) continue;
      auto st = write_out(ctx, names_only ? function_declaration_line(name, *fn) : function_listing_text(name, *fn));
      if (!st.ok()) return st;
    }
    return {};
  }

  Result<bool> print_function(const ArgumentWord& word) {
    std::string name = word.to_text();
    auto it = shell().functions.find(name);
    if (it == shell().functions.end()) return false;
    const RegisteredFunction& fn = it->second;
    std::string text;
    // Under extdebug a name comes with where it was defined.
    if (cmd.function_names_only && !cmd.print && shell().options.extdebug)
      text = name + " " + std::to_string(fn.definition_line) + " " + fn.source_name;
    else if (cmd.function_names_only) text = cmd.print ? function_declaration_line(name, fn) : name;
    else text = cmd.print ? function_listing_text(name, fn) : function_definition_text(name, fn);
    auto st = write_out(ctx, text);
    if (!st.ok()) return fail(std::move(st).error());
    return true;
  }

  Result<bool> print_declaration(const ArgumentWord& word) {
    if (cmd.function_names_only || cmd.function_names_or_defs_only) return print_function(word);
    std::string name = word.to_text();
    ScopeFilter filter = mode == DeclarationMode::Local ? ScopeFilter::InnermostLocalOnly : ScopeFilter::AnyScope;
    const ShellVariable* var = word.is_text() ? shell().env.get_using_filter(name, filter) : nullptr;
    if (!var) {
      auto st = write_err(ctx, "declare: " + name + ": not found");
      if (!st.ok()) return fail(std::move(st).error());
      return false;
    }
    auto st = write_out(ctx, declaration_line(name, *var, access));
    if (!st.ok()) return fail(std::move(st).error());
    return true;
  }

  // Ends the command with this word's failure: the words after it are not
  // looked at.
  Result<bool> stop_with(const std::string& text) {
    stopped = true;
    auto st = write_err(ctx, ctx.command_name + ": " + text);
    if (!st.ok()) return fail(std::move(st).error());
    return false;
  }

  // Functions named with -f: attribute options change the function, no
  // attribute shows it. The case attributes are kept (and listed) without
  // changing anything; the array, integer and reference ones refuse.
  Result<bool> apply_to_function(const ArgumentWord& word) {
    for (char letter : {'i', 'A', 'a', 'n'})
      if (cmd.ask(letter) > 0) return stop_with(std::string("-") + letter + ": invalid option");
    if (std::holds_alternative<AssignmentArgument>(word.word)) return stop_with("cannot use `-f' to make functions");
    std::string name = word.to_text();
    auto it = shell().functions.find(name);
    if (it == shell().functions.end()) {
      if (mode == DeclarationMode::Readonly) return word_failed_text(name, "not a function");
      return false;
    }
    RegisteredFunction& fn = it->second;
    if (cmd.ask('r') < 0 && fn.readonly) return word_failed_text(name, "readonly function");
    if (makes_readonly()) fn.readonly = true;
    if (int x = cmd.ask('x')) fn.exported = x > 0;
    if (int t = cmd.ask('t')) fn.trace = t > 0;
    for (char letter : {'c', 'l', 'u'}) {
      int a = cmd.ask(letter);
      if (a > 0) fn.case_attribute = letter;
      else if (a < 0 && fn.case_attribute == letter) fn.case_attribute = 0;
    }
    bool attribute_given = false;
    for (const Toggle& t : cmd.attributes) attribute_given |= t.given();
    if (mode == DeclarationMode::Readonly || attribute_given) return true;
    return print_function(word);
  }

  // The text of an element index: a key for associative arrays, an
  // arithmetic expression otherwise.
  Result<std::string> element_key(const ShellValue& value, const std::string& index) {
    if (value.is_assoc_kind() || (value.is_unset() && cmd.ask('A') > 0)) return index;
    // An empty subscript names no element of an indexed array.
    if (index.empty()) return fail(Error::with_text(ErrorKind::ArrayIndexOutOfRange, "\"\""));
    if (!shell().arithmetic) return index;
    auto n = shell().arithmetic(index);
    if (!n.ok()) return fail(std::move(n).error());
    return std::to_string(*n);
  }

  Status assign_value(ShellVariable& var, const ParsedDeclaration& d) {
    const IntegerEvaluator* eval = shell().arithmetic ? &shell().arithmetic : nullptr;
    if (d.index) {
      auto key = element_key(var.value, *d.index);
      if (!key.ok()) return fail(std::move(key).error());
      if (is_directory_stack_variable(var, d.name)) {
        assign_directory_stack_element(shell(), read_decimal_integer(*key), d.value->scalar, d.append);
        return {};
      }
      VORN_TRY(shell().env.reserve(kCountedKeyedElementBytes + key->size() + d.value->scalar.size()));
      return var.assign_at_index(*key, d.value->scalar, d.append, eval);
    }
    // An array given a text that reads as a list takes its elements.
    if (!d.value->is_array && (var.value.is_indexed_kind() || var.value.is_assoc_kind())) {
      auto list = expand_list_text(shell(), ctx.params, d.value->scalar);
      if (!list.ok()) return fail(std::move(list).error());
      if (*list) {
        if (var.value.is_assoc_kind()) report_unkeyed_list_words(shell(), ctx.params, d.name, **list);
        VORN_TRY(shell().env.reserve(counted_assigned_bytes(**list), d.append ? nullptr : &var.value));
        return var.assign(**list, d.append, eval, &shell());
      }
    }
    if (var.value.is_assoc_kind()) report_unkeyed_list_words(shell(), ctx.params, d.name, *d.value);
    VORN_TRY(shell().env.reserve(counted_assigned_bytes(*d.value), d.append ? nullptr : &var.value));
    return var.assign(*d.value, d.append, eval, &shell());
  }

  bool makes_array() const { return cmd.ask('a') > 0 || cmd.ask('A') > 0; }

  // The attributes that shape the values assigned: integer and case.
  void apply_value_flags(ShellVariable& var) {
    if (int i = cmd.ask('i')) var.treat_as_integer = i > 0;
    auto transform = [&](char letter, UpdateTransform t) {
      int a = cmd.ask(letter);
      if (a > 0) var.transform_on_update = t;
      else if (a < 0 && var.transform_on_update == t) var.transform_on_update = UpdateTransform::None;
    };
    transform('c', UpdateTransform::Capitalize);
    transform('l', UpdateTransform::Lowercase);
    transform('u', UpdateTransform::Uppercase);
  }

  // A list written as such (name=(...)) is assigned before the attributes
  // are looked at, taking only the integer and case ones: +a or +A then
  // refuses the rest of the word, leaving the array assigned.
  bool list_refused(const ParsedDeclaration& d, const ShellValue& current) const {
    if (!d.value || !d.value->is_array) return false;
    return (cmd.ask('a') < 0 && !current.is_assoc_kind()) || (cmd.ask('A') < 0 && current.is_assoc_kind());
  }

  // One element given with -r: the variable is made readonly first, so the
  // value is refused with a message, and the word still succeeds.
  bool readonly_before_element(const ParsedDeclaration& d) const {
    return d.index && d.value && mode != DeclarationMode::Readonly && cmd.ask('r') > 0;
  }
  Result<bool> refuse_element_of_readonly(const std::string& name) {
    auto st = write_err(ctx, name + ": " + Error(ErrorKind::ReadonlyVariable).message());
    if (!st.ok()) return fail(std::move(st).error());
    return true;
  }

  void apply_flags(ShellVariable& var) {
    // A variable becoming a reference loses its integer and case attributes
    // (those given with -n come back below).
    if (cmd.ask('n') > 0 && !var.treat_as_nameref) {
      var.treat_as_integer = false;
      var.transform_on_update = UpdateTransform::None;
    }
    apply_value_flags(var);
    if (int n = cmd.ask('n')) var.treat_as_nameref = n > 0;
    // An array is never a reference.
    if (makes_array()) var.treat_as_nameref = false;
    if (int t = cmd.ask('t')) var.trace = t > 0;
    if (int x = cmd.ask('x')) var.exported = x > 0;
  }

  bool exports_on_assignment(const ShellVariable& var) const {
    return ctx.shell.options.allexport && !var.value.is_indexed_kind() && !var.value.is_assoc_kind();
  }

  // `local -`: the innermost function gets its options back when it returns.
  void save_options_for_function() {
    Interpreter& sh = shell();
    for (auto it = sh.call_stack.rbegin(); it != sh.call_stack.rend(); ++it) {
      if (it->kind != CallFrameKind::Function) continue;
      if (!it->saved_set_options) it->saved_set_options = sh.options;
      return;
    }
  }

  Result<bool> apply(ArgumentWord word) {
    if (cmd.function_names_only || cmd.function_names_or_defs_only) return apply_to_function(word);
    // A list cannot go into one element.
    // A list cannot go into one element: as for an assignment statement,
    // the whole command is abandoned.
    if (const auto* a = std::get_if<AssignmentArgument>(&word.word); a && a->index && a->value.is_array)
      return fail(Error::with_text(ErrorKind::WordParseError,
                                   a->name + "[" + *a->index + "]: " +
                                       Error(ErrorKind::AssigningListToArrayMember).message())
                      .set_abandons_command()
                      .set_ends_under_errexit());
    ParsedDeclaration d = parse_declaration(std::move(word));
    if (mode == DeclarationMode::Readonly && d.index)
      return word_failed_text("`" + d.name + "[" + *d.index + "]'", "not a valid identifier");
    // With -a or -A, an element given a text that reads as a list assigns
    // the list to the whole array.
    if (d.index && d.value && !d.value->is_array && makes_array() && d.value->scalar.size() >= 2 &&
        d.value->scalar.front() == '(' && d.value->scalar.back() == ')')
      d.index.reset();
    if (mode == DeclarationMode::Local && d.name == "-" && !d.value) {
      save_options_for_function();
      return true;
    }
    if (!is_valid_variable_name(d.name)) return word_failed_text(d.name, "not a valid variable name");
    if (assign_only && !d.value) return true;

    Interpreter& sh = shell();
    const bool in_function = has_function_frame(sh);
    ScopeType target = ScopeType::Global;
    ScopeFilter lookup = ScopeFilter::AnyScope;
    const bool local_or_declare = mode == DeclarationMode::Local || mode == DeclarationMode::Declare;
    if ((mode == DeclarationMode::Local || (mode == DeclarationMode::Declare && in_function)) && !cmd.create_global) {
      target = ScopeType::Local;
      lookup = ScopeFilter::InnermostLocalOnly;
    } else if (local_or_declare && cmd.create_global) {
      // -g reaches the global even when a caller has a local of that name.
      lookup = ScopeFilter::GlobalOnly;
    }
    // A name reference the name holds is followed (unless -n or +n is
    // given), so that declare r=v on a reference changes the variable it names.
    ShellVariable* var = sh.env.find_in_scopes(d.name, lookup);
    if (var && var->treat_as_nameref && cmd.ask('n') == 0) {
      // Looking the name up and assigning it each come upon a cycle; one
      // at the top level names nothing, so nothing changes.
      if (warn_if_circular_reference(sh, ctx.params, d.name)) {
        warn_if_circular_reference(sh, ctx.params, d.name);
        if (sh.env.follow_nameref(d.name).circular) return true;
      }
      d.name = sh.env.resolve_nameref(d.name);
      var = sh.env.find_in_scopes(d.name, lookup);
    }
    if (cmd.ask('n') > 0 && !d.index) {
      if (var && !var->treat_as_nameref && (var->value.is_indexed_kind() || var->value.is_assoc_kind()))
        return word_failed_text(d.name, "reference variable cannot be an array");
      // What the reference will name: the value given, else the one it has.
      std::optional<std::string> named;
      if (d.value && !d.value->is_array) named = d.value->scalar;
      else if (!d.value && var) {
        if (const auto* text = std::get_if<std::string>(&var->value.storage())) named = *text;
      }
      if (named && !is_reference_name(*named)) {
        return word_failed_text("`" + *named + "'", "invalid variable name for name reference");
      }
      if (named && *named == d.name && target == ScopeType::Global) {
        return word_failed_text(d.name, "nameref variable self references not allowed");
      }
      // A local one is let be; it names the global variable.
      if (named && *named == d.name)
        (void)write_err(ctx, ctx.command_name + ": warning: " + d.name + ": circular name reference");
      // A reference that is also an integer would name the number its value
      // comes to, never a variable: the word fails without a word, leaving a
      // variable already there with the integer attribute only.
      if (cmd.ask('i') > 0 && d.value && !d.value->is_array && !makes_array()) {
        if (var && !var->readonly) var->treat_as_integer = true;
        return false;
      }
    }
    // Exporting or making readonly a name of the command's own prefix
    // assignments (`x=1 export x`) keeps the variable after the command.
    const bool keeps_prefix = kind_needs_value() || (local_or_declare && (cmd.ask('x') > 0 || cmd.ask('r') > 0));
    if (var && keeps_prefix && target == ScopeType::Global) {
      auto visible = sh.env.get(d.name);
      if (visible && visible->first == ScopeType::Command && visible->second == var) {
        ShellVariable kept = *var;
        kept.exported = true;
        auto st = sh.env.add(d.name, std::move(kept), ScopeType::Global);
        if (!st.ok()) return word_failed(d.name, std::move(st).error());
        if (ShellVariable* global = sh.env.find_in_scopes(d.name, ScopeFilter::GlobalOnly)) {
          auto r = update(*global, d, false);
          if (r.ok()) (void)update(*var, d, false);
          return r;
        }
      }
    }
    if (var) return marked(update(*var, d, target == ScopeType::Local), d, target);

    const ShellVariable* shadowed = nullptr;
    if (target == ScopeType::Local) {
      shadowed = sh.env.get_using_filter(d.name, ScopeFilter::AnyScope);
      // A local may not hide a readonly variable.
      if (shadowed && shadowed->readonly) return word_failed(d.name, Error(ErrorKind::ReadonlyVariable));
    }
    // A local shadowing a prefix assignment of the call (`x=1 f`) starts
    // with its value, as bash does for names of a temporary environment.
    bool from_command_scope = false;
    if (shadowed) {
      auto visible = sh.env.get(d.name);
      from_command_scope = visible && visible->first == ScopeType::Command;
    }
    const bool inherits = cmd.locals_inherit_from_prev_scope || sh.options.localvar_inherit || from_command_scope;
    // A local hiding an exported variable is exported too, unless +x says otherwise.
    const bool exported = shadowed && shadowed->exported;
    return marked(create(d, target, inherits ? shadowed : nullptr, exported), d, target);
  }

  // A local exported by name that hides a prefix assignment of its function's call outlives
  // the function.
  Result<bool> marked(Result<bool> r, const ParsedDeclaration& d, ScopeType target) {
    if (r.ok() && target == ScopeType::Local && cmd.ask('x') > 0) shell().env.mark_propagating_local(d.name);
    return r;
  }

  // An array that cannot change to the kind asked for. Given a list outside
  // any function, the whole command is abandoned, as a failed assignment
  // statement is; elsewhere only this word fails.
  Result<bool> kind_refused(const ParsedDeclaration& d, ErrorKind kind) {
    if (d.value && d.value->is_array && !has_function_frame(shell()))
      return fail(Error::with_text(ErrorKind::WordParseError, d.name + ": " + Error(kind).message()).set_abandons_command());
    return word_failed(d.name, Error(kind));
  }

  // A value for a readonly variable. A list written as such is assigned
  // as an assignment statement is, and abandons the whole command.
  Result<bool> readonly_refused(const ParsedDeclaration& d) {
    if (d.value && d.value->is_array)
      return fail(Error::with_text(ErrorKind::WordParseError, d.name + ": " + Error(ErrorKind::ReadonlyVariable).message())
                      .set_abandons_command()
                      .set_ends_under_errexit());
    return word_failed(d.name, Error(ErrorKind::ReadonlyVariable));
  }

  // export and readonly give a name the array kind only with a value.
  bool kind_needs_value() const { return mode == DeclarationMode::Readonly || ctx.command_name == "export"; }

  // `local_here`: the variable is a local of the function declaring it.
  Result<bool> update(ShellVariable& var, const ParsedDeclaration& d, bool local_here) {
    const bool shapes = d.value || !kind_needs_value();
    int a = shapes ? cmd.ask('a') : 0, A = shapes ? cmd.ask('A') : 0;
    // A function's own scalar made an array starts empty; elsewhere its
    // value becomes element 0.
    if (local_here && var.value.is_string() && (a > 0 || A > 0 || d.index))
      var.value = A > 0 ? ShellValue(AssociativeMap{}) : ShellValue(IndexedArray{});
    if (list_refused(d, var.value)) {
      if (var.readonly) return readonly_refused(d);
      apply_value_flags(var);
      auto st = assign_value(var, d);
      if (!st.ok()) return word_failed(d.name, st.error());
      shell().env.variable_changed(d.name);
      return word_failed_text(d.name, "cannot destroy array variables in this way");
    }
    if ((a < 0 && var.value.is_indexed_kind()) || (A < 0 && var.value.is_assoc_kind())) {
      return word_failed_text(d.name, "cannot destroy array variables in this way");
    }
    if (A > 0 && !var.value.is_assoc_kind()) {
      if (var.value.is_indexed_kind()) return kind_refused(d, ErrorKind::ConvertingIndexedArrayToAssociativeArray);
      if (var.value.is_unset()) var.value = ShellValue(ShellValue::Unset{UnsetKind::AssociativeArray});
      else if (!var.value.is_dynamic()) (void)var.value.convert_to_associative_array();
    }
    if (a > 0 && !var.value.is_indexed_kind()) {
      if (var.value.is_assoc_kind()) return kind_refused(d, ErrorKind::ConvertingAssociativeArrayToIndexedArray);
      if (var.value.is_unset()) var.value = ShellValue(ShellValue::Unset{UnsetKind::IndexedArray});
      else if (!var.value.is_dynamic()) (void)var.value.convert_to_indexed_array();
    }
    if (cmd.ask('r') < 0 && var.readonly) return word_failed(d.name, Error(ErrorKind::ReadonlyVariable));
    if (d.value && var.readonly) return readonly_refused(d);
    apply_flags(var);
    if (readonly_before_element(d)) {
      if (var.value.is_string()) (void)var.value.convert_to_indexed_array();
      else if (var.value.is_unset() && !var.value.is_assoc_kind()) var.value = ShellValue(IndexedArray{});
      var.readonly = true;
      return refuse_element_of_readonly(d.name);
    }
    if (d.value) {
      auto st = assign_value(var, d);
      if (!st.ok()) return word_failed(d.name, st.error());
      if (exports_on_assignment(var)) var.exported = true;
      shell().env.variable_changed(d.name);
    }
    if (makes_readonly()) var.readonly = true;
    return true;
  }

  Result<bool> create(const ParsedDeclaration& d, ScopeType target, const ShellVariable* inherit,
                      bool shadows_exported = false) {
    ShellVariable var;
    if (inherit) {
      var = *inherit;
      var.treat_as_nameref = false;
      var.readonly = false;
      var.enumerable = true;
    }
    const bool shapes = d.value || !kind_needs_value();
    const bool indexed = shapes && cmd.sets('a'), associative = shapes && cmd.sets('A');
    // Asked for both kinds, the variable becomes associative and the other
    // kind is refused once it has its value.
    const bool both_kinds = indexed && associative;
    if (!inherit || indexed || associative || d.declares_array) {
      UnsetKind kind = both_kinds      ? UnsetKind::AssociativeArray
                       : indexed       ? UnsetKind::IndexedArray
                       : associative ? UnsetKind::AssociativeArray
                       : d.declares_array   ? UnsetKind::IndexedArray
                                            : UnsetKind::Untyped;
      if (!inherit || kind != UnsetKind::Untyped) var.value = ShellValue(ShellValue::Unset{kind});
    }
    for (char letter : {'c', 'l', 'u'}) {
      if (cmd.ask(letter) > 0) {
        var.transform_on_update = letter == 'c'   ? UpdateTransform::Capitalize
                                  : letter == 'l' ? UpdateTransform::Lowercase
                                                  : UpdateTransform::Uppercase;
      }
    }
    if (cmd.ask('i') > 0) var.treat_as_integer = true;
    const bool refused = !indexed && !associative && list_refused(d, var.value);
    if (refused) {
      auto st = assign_value(var, d);
      if (!st.ok()) return word_failed(d.name, st.error());
      st = shell().env.add(d.name, std::move(var), target);
      if (!st.ok()) return fail(std::move(st).error());
      return word_failed_text(d.name, "cannot destroy array variables in this way");
    }
    if (cmd.ask('n') > 0 && !makes_array()) var.treat_as_nameref = true;
    if (cmd.ask('t') > 0) var.trace = true;
    if (cmd.ask('x') > 0 || (shadows_exported && cmd.ask('x') == 0)) var.exported = true;
    if (readonly_before_element(d)) {
      // A global gets the empty array; a local stays without a value.
      if (target == ScopeType::Global && var.value.is_unset())
        var.value = var.value.is_assoc_kind() ? ShellValue(AssociativeMap{}) : ShellValue(IndexedArray{});
      var.readonly = true;
      auto st = shell().env.add(d.name, std::move(var), target);
      if (!st.ok()) return fail(std::move(st).error());
      return refuse_element_of_readonly(d.name);
    }
    if (d.value) {
      auto st = assign_value(var, d);
      if (!st.ok()) return word_failed(d.name, st.error());
      if (exports_on_assignment(var)) var.exported = true;
    }
    if (makes_readonly()) var.readonly = true;
    auto st = shell().env.add(d.name, std::move(var), target);
    if (!st.ok()) return fail(std::move(st).error());
    if (both_kinds) return word_failed(d.name, Error(ErrorKind::ConvertingAssociativeArrayToIndexedArray));
    // "-a +a" makes the array and then refuses to take the kind away.
    if ((indexed && !associative && cmd.ask('a') < 0) || (associative && cmd.ask('A') < 0))
      return word_failed_text(d.name, "cannot destroy array variables in this way");
    return true;
  }
};

// `assign_only`: readonly -n, which assigns and makes nothing readonly.
Result<ExecutionResult> run_declare(ExecutionContext& ctx, const DeclareCommand& cmd, std::span<ArgumentWord> decls,
                                    bool assign_only = false) {
  DeclarationMode mode = ctx.command_name == "readonly" ? DeclarationMode::Readonly
                         : ctx.command_name == "local"  ? DeclarationMode::Local
                                                        : DeclarationMode::Declare;
  if (mode == DeclarationMode::Local && !has_function_frame(ctx.shell)) {
    auto st = write_err(ctx, ctx.command_name + ": can only be used in a function");
    if (!st.ok()) return fail(std::move(st).error());
    return ExecutionResult{{}, ExitCode::general_error()};
  }
  Declarer declarer{ctx, cmd, mode, assign_only};
  if (!decls.empty()) {
    bool failed = false;
    for (auto& given : decls) {
      bool printing = cmd.print && mode != DeclarationMode::Readonly;
      auto r = printing ? declarer.print_declaration(given) : declarer.apply(as_declaration_word(std::move(given)));
      if (!r.ok()) return fail(std::move(r).error());
      if (!*r) failed = true;
      if (declarer.stopped) break;
    }
    return ExecutionResult{{}, failed ? ExitCode::general_error() : ExitCode::success()};
  }

  const bool functions = cmd.function_names_only || cmd.function_names_or_defs_only;
  bool any_set = false;
  for (size_t i = 0; i < kGroups.size(); ++i) any_set |= cmd.lists_by(i);
  Status st;
  if (mode != DeclarationMode::Declare) {
    st = functions ? declarer.list_functions(false) : declarer.list_variables(true);
  } else if (functions) {
    st = declarer.list_functions(cmd.function_names_only);
  } else if (cmd.print || any_set) {
    st = declarer.list_variables(true);
  } else {
    // No attribute to set: + forms alone list everything, as no options do.
    st = declarer.list_variables(false);
    if (st.ok()) st = declarer.list_functions(false);
  }
  if (!st.ok()) return fail(std::move(st).error());
  return ExecutionResult::success();
}

// `local name=value` inside a function for a name the function has no
// local of yet, hiding nothing a new local takes anything over from (a
// readonly or exported variable, a prefix assignment of the call): the
// fresh local run_declare would make, without its general steps. False,
// with nothing changed, for every other word.
[[gnu::noinline]] bool add_plain_local(ExecutionContext& ctx, ArgumentWord& word) {
  const auto* a = std::get_if<AssignmentArgument>(&word.word);
  if (!a || a->index || a->value.is_array || !is_valid_variable_name(a->name)) return false;
  Interpreter& sh = ctx.shell;
  if (sh.options.localvar_inherit) return false;
  if (sh.env.find_in_scopes(a->name, ScopeFilter::InnermostLocalOnly)) return false;
  if (auto shadowed = sh.env.get(a->name);
      shadowed && (shadowed->first == ScopeType::Command || shadowed->second->readonly || shadowed->second->exported))
    return false;
  ShellVariable var;
  const IntegerEvaluator* eval = sh.arithmetic ? &sh.arithmetic : nullptr;
  if (!var.assign(a->value, a->append, eval, &sh).ok()) return false;
  if (sh.options.allexport) var.exported = true;
  return sh.env.add(a->name, std::move(var), ScopeType::Local).ok();
}

}  // namespace

Result<ExecutionResult> declare_builtin(ExecutionContext& ctx, ArgumentList args) {
  const bool readonly = ctx.command_name == "readonly";
  // Operands without options (the common `local name=value`): nothing to parse.
  if (args.size() > 1 && !starts_like_option(args[1])) {
    size_t plain = 1;
    if (ctx.command_name == "local" && has_function_frame(ctx.shell)) {
      while (plain < args.size() && add_plain_local(ctx, args[plain])) ++plain;
      if (plain == args.size()) return ExecutionResult{{}, ExitCode::success()};
    }
    auto r = run_declare(ctx, DeclareCommand{}, std::span(args).subspan(plain));
    if (!r.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(r).error()));
    return r;
  }
  size_t i = 0;
  // readonly has no "+" forms: such a word is a name, and not a valid one.
  std::vector<std::string> options = leading_options(ctx, args, i, !readonly);
  ArgumentList decls(std::make_move_iterator(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size()))),
                     std::make_move_iterator(args.end()));
  // readonly takes only the array, function and listing options, and -n,
  // under which it makes nothing readonly: it only assigns the values given.
  bool assign_only = false;
  if (readonly) {
    for (size_t k = 1; k < options.size(); ++k) {
      if (options[k].rfind("--", 0) == 0) continue;
      for (char c : std::string_view(options[k]).substr(1)) {
        if (std::string_view("aAfnp").find(c) != std::string_view::npos) continue;
        return report_usage_error(ctx, make_usage_error(prepared_builtin_command<DeclareCommand>(),
                                                        UsageErrorKind::UnknownArgument,
                                                        std::string("unexpected argument '-") + c + "' found"));
      }
      auto& o = options[k];
      if (o.find('n') == std::string::npos) continue;
      assign_only = true;
      o.erase(std::remove(o.begin() + 1, o.end(), 'n'), o.end());
    }
    std::erase_if(options, [](const std::string& o) { return o == "-"; });
  }
  // +f, +F and +g ask for nothing: bash reads them as no option at all;
  // +p is -p and +I is -I.
  bool plus_print = false, plus_inherit = false;
  for (auto& o : options) {
    if (o.size() < 2 || o[0] != '+') continue;
    plus_print |= o.find('p') != std::string::npos;
    plus_inherit |= o.find('I') != std::string::npos;
    o.erase(std::remove_if(o.begin() + 1, o.end(),
                           [](char c) { return c == 'f' || c == 'F' || c == 'g' || c == 'I' || c == 'p'; }),
            o.end());
  }
  if (plus_print) options.emplace_back("-p");
  if (plus_inherit) options.emplace_back("-I");
  auto parsed = parse_builtin_texts<DeclareCommand>(options);
  if (auto* e = std::get_if<UsageError>(&parsed)) return report_usage_error(ctx, *e);
  auto r = run_declare(ctx, std::get<DeclareCommand>(parsed), std::span(decls), assign_only);
  if (!r.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(r).error()));
  return r;
}

Result<std::string> declare_content(std::string_view name, HelpContentKind kind, HelpContentOptions opts) {
  return render_builtin_content<DeclareCommand>(name, kind, opts);
}

}  // namespace tolv::builtins
