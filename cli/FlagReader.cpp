/*
 * Walks an argument vector with one cursor that Next and Value both move, so a value taken from
 * the following argument is not read again as a flag. A caller moves with Next, looks at the flag,
 * then asks for its value or refuses one; a failed read leaves its text in the shared error
 * string.
 */
#include "FlagReader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace ovixcli {

bool ParseInteger(const std::string &text, int64_t low, int64_t high, int64_t *value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    // strtoll reports overflow through errno and does not clear it first.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || v < low || v > high)
        return false;
    *value = v;
    return true;
}

FlagReader::FlagReader(const std::vector<std::string> &args, std::string *error, Form form)
    : args_(&args), error_(error), form_(form)
{
}

bool FlagReader::Next()
{
    // Adding to index_ instead of subtracting from size() keeps an empty vector from wrapping.
    if (index_ + 1 >= args_->size())
        return false;
    ++index_;
    flag_ = (*args_)[index_];
    inlineValue_.reset();
    // "--slot=3" becomes "--slot" with "3"; "--slot=" has an empty value, not a missing one.
    if (form_ == Form::kSplit)
        if (const auto eq = flag_.find('='); flag_.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue_ = flag_.substr(eq + 1);
            flag_.resize(eq);
        }
    return true;
}

bool FlagReader::Value(std::string *out)
{
    if (inlineValue_) {
        *out = *inlineValue_;
        return true;
    }
    if (index_ + 1 >= args_->size()) {
        *error_ = flag_ + " needs a value";
        return false;
    }
    *out = (*args_)[++index_];
    return true;
}

bool FlagReader::NoValue()
{
    if (inlineValue_) {
        *error_ = flag_ + " takes no value";
        return false;
    }
    return true;
}

bool FlagReader::Integer(int64_t low, int64_t high, int64_t *out, const char *allowed)
{
    std::string text;
    if (!Value(&text))
        return false;
    if (!ParseInteger(text, low, high, out)) {
        *error_ = flag_ + " \"" + text + "\": " + allowed;
        return false;
    }
    return true;
}

bool FlagReader::Seconds(double *out)
{
    std::string text;
    if (!Value(&text))
        return false;
    char *end = nullptr;
    const double s = std::strtod(text.c_str(), &end);
    // !(s > 0) also refuses NaN; "inf" gets past it and needs isfinite.
    if (text.empty() || *end != 0 || !(s > 0) || !std::isfinite(s)) {
        *error_ = flag_ + " \"" + text + "\": a number of seconds above 0";
        return false;
    }
    *out = s;
    return true;
}

}  // namespace ovixcli
