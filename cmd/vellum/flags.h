// A command-line flag parser whose syntax, messages and usage text are part
// of the tool's interface:
//   -name, --name, -name=value, -name value (string flags), -name=true (bool);
//   parsing stops at the first non-flag argument, a lone "-", or after "--".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vellum::cli {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a flag; the pointer must outlive Parse. Defaults are taken
  // from the pointed-to value.
  void Bool(const std::string& name, bool* target, const std::string& help);
  void String(const std::string& name, std::string* target, const std::string& help);
  // Registers a string flag that may be given more than once: each value is
  // appended to target, in order.
  void Strings(const std::string& name, std::vector<std::string>* target, const std::string& help);

  // Parses args (without the program name). On kError, message() holds the
  // parser's message ("flag provided but not defined: -x" ...).
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& message() const { return message_; }
  // Arguments left after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <program>:\n" and one block per flag in byte order of names.
  std::string Usage() const;

 private:
  struct Flag {
    bool isBool = false;
    bool* boolTarget = nullptr;
    std::string* stringTarget = nullptr;
    std::vector<std::string>* listTarget = nullptr;
    std::string help;
    std::string defaultText;  // "" or "false" for zero defaults
  };

  Outcome fail(std::string message);
  // Parses one argument at args[i]; advances i. Returns false to stop.
  bool parseOne(const std::vector<std::string>& args, size_t& i, Outcome& outcome);

  std::string program_;
  std::map<std::string, Flag> flags_;  // byte order of names, for Usage
  std::string message_;
  std::vector<std::string> rest_;
};

// strconv-style booleans: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseBool(const std::string& text, bool* value);

}  // namespace vellum::cli
