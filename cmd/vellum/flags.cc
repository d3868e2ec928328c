/*
 * Turns command-line arguments into values written straight into the caller's variables.
 * Registration stores a target pointer under each name, and Parse calls parseOne until it returns
 * false, with the outcome telling a normal end from help or an error. Flags must be registered
 * before Parse. Targets set before a failing argument keep their new values.
 */
#include "cmd/vellum/flags.h"

#include "vellum/quote.h"

namespace vellum::cli {

// Spellings must match exactly, so "tRUE" is refused; a refusal leaves value untouched.
bool ParseBool(const std::string& text, bool* value) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return *value = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return *value = false, true;
  }
  return false;
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& help) {
  Flag f;
  f.isBool = true;
  f.boolTarget = target;
  f.help = help;
  // Read at registration, so Usage still shows the starting value after Parse has changed the
  // target.
  f.defaultText = *target ? "true" : "false";
  flags_[name] = std::move(f);
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& help) {
  Flag f;
  f.stringTarget = target;
  f.help = help;
  f.defaultText = *target;
  flags_[name] = std::move(f);
}

void FlagSet::Strings(const std::string& name, std::vector<std::string>* target,
                      const std::string& help) {
  Flag f;
  f.listTarget = target;
  f.help = help;
  flags_[name] = std::move(f);
}

FlagSet::Outcome FlagSet::fail(std::string message) {
  message_ = std::move(message);
  return Outcome::kError;
}

// False with outcome still kOk means the flags ended: i is then the first leftover argument, past
// any "--".
bool FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, Outcome& outcome) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') return false;  // a non-flag, or a lone "-"
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    outcome = fail("bad flag syntax: " + s);
    return false;
  }
  ++i;
  bool hasValue = false;
  std::string value;
  // Splits at the first '=' only: "-f=a=b" gives "f" and "a=b". "-f=" counts as given, with an
  // empty value.
  for (size_t k = 1; k < name.size(); ++k) {
    if (name[k] == '=') {
      value = name.substr(k + 1);
      hasValue = true;
      name.resize(k);
      break;
    }
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      outcome = Outcome::kHelp;
    } else {
      outcome = fail("flag provided but not defined: -" + name);
    }
    return false;
  }
  Flag& flag = it->second;
  if (flag.isBool) {
    // A bool never takes the next argument: in "-c false", "false" ends the flags and is left
    // over.
    if (!hasValue) {
      *flag.boolTarget = true;
    } else if (!ParseBool(value, flag.boolTarget)) {
      outcome = fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      return false;
    }
    return true;
  }
  if (!hasValue) {
    if (i >= args.size()) {
      outcome = fail("flag needs an argument: -" + name);
      return false;
    }
    // The next argument is taken even if it begins with '-': "-f -c" stores "-c".
    value = args[i++];
  }
  if (flag.listTarget != nullptr) {
    flag.listTarget->push_back(std::move(value));
  } else {
    *flag.stringTarget = value;
  }
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  Outcome outcome = Outcome::kOk;
  size_t i = 0;
  while (i < args.size() && parseOne(args, i, outcome)) {
  }
  if (outcome == Outcome::kOk) rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return outcome;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string block = "  -" + name;
    if (!flag.isBool) block += " string";
    // "  -c" is 4 bytes, so a one-letter bool has its help on the same line; longer heads push it
    // to the next.
    block += block.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.help) {
      block += c;
      if (c == '\n') block += "    \t";
    }
    bool zeroDefault = flag.isBool ? flag.defaultText == "false" : flag.defaultText.empty();
    if (!zeroDefault) {
      block += flag.isBool ? " (default " + flag.defaultText + ")"
                           : " (default " + Quote(flag.defaultText) + ")";
    }
    out += block + "\n";
  }
  return out;
}

}  // namespace vellum::cli
