// Reading a command line's flags one at a time, for each of ovix27-cli's
// parsers (run and scan, test, results): the flag, its value from
// "--flag=VALUE" or the next argument, and the error texts every parser
// gives alike ("--slot needs a value", "--yes takes no value",
// `--slot "0": a slot number from 1 to 16`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovixcli {

// A whole number of text in [low, high], as written (decimal, nothing
// after it).
bool ParseInteger(const std::string &text, int64_t low, int64_t high, int64_t *value);

class FlagReader {
public:
    // kSplit: "--flag=VALUE" is the flag and its value; kWhole: an argument
    // is read as it stands (the results commands take no "=" form).
    enum class Form { kSplit, kWhole };

    // args[0], the command, is passed over. Errors go to *error.
    FlagReader(const std::vector<std::string> &args, std::string *error, Form form = Form::kSplit);

    // Moves to the next argument; false after the last.
    bool Next();

    // The argument as given, and its flag: the part before "=" of
    // "--flag=VALUE", else the argument itself.
    const std::string &Argument() const { return (*args_)[index_]; }
    const std::string &Flag() const { return flag_; }
    bool HasInlineValue() const { return inlineValue_.has_value(); }

    // The flag's value: what follows "=", else the next argument (which is
    // then passed over). False with "FLAG needs a value" when there is none.
    bool Value(std::string *out);
    // False with "FLAG takes no value" when one came with "=".
    bool NoValue();
    // The value as a whole number from low to high; false with
    // `FLAG "TEXT": ALLOWED` when it is not one.
    bool Integer(int64_t low, int64_t high, int64_t *out, const char *allowed);
    // The value as a finite number of seconds above 0; false with
    // `FLAG "TEXT": a number of seconds above 0` when it is not one.
    bool Seconds(double *out);

private:
    const std::vector<std::string> *args_;
    std::string *error_;
    Form form_;
    std::size_t index_ = 0;
    std::string flag_;
    std::optional<std::string> inlineValue_;
};

}  // namespace ovixcli
