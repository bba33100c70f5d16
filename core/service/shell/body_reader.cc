/*
 * Decodes the first JSON object of a request body straight into variables owned by the caller.
 * readBody builds a Reader, which walks the members once with a single scanner; each key is looked
 * up in the field table, and its value is either skipped or stored through the matching pointer. A
 * syntax error stops the walk at once, while a type error is held back until the object has
 * closed. Targets are written during the walk, so a read that fails may already have changed some
 * of them.
 */
#include "core/service/shell/body_reader.h"

#include <charconv>

#include <fmt/format.h>

#include "core/service/json/json_scanner.h"
#include "core/service/json/utf8.h"

namespace uvivi {
namespace {

// The key as compared ignoring case: ASCII upper-cased, and the two non-ASCII
// runes whose fold set holds an ASCII letter (KELVIN SIGN, LONG S) mapped to it.
std::string foldKey(std::string_view key) {
  // Runes outside ASCII, apart from the two mapped below, are kept as they are, so É and é stay
  // different keys.
  std::string out;
  out.reserve(key.size());
  size_t i = 0;
  while (i < key.size()) {
    char32_t r;
    const size_t n = decodeRune(key, i, r);
    if (r >= 'a' && r <= 'z') r -= 'a' - 'A';
    if (r == 0x212A) r = 'K';
    if (r == 0x017F) r = 'S';
    appendRune(out, r);
    i += n;
  }
  return out;
}

// The outcome of reading one member: a syntax error ends the read at once, a
// type error only after the rest of the value has been checked.
struct MemberOutcome {
  Status syntaxError;
  Status typeError;
};

class Reader {
 public:
  Reader(std::string_view text, std::span<const BodyField> fields) : scan_(text), fields_(fields) {}

  Status read() {
    scan_.skipSpace();
    // A body of nothing but white space ends here too, with the same error as an empty one.
    if (scan_.atEnd()) return Error("EOF");
    const char c = scan_.peek();
    if (c == 'n') return scan_.literal("null");
    if (c == '{') return readObject();
    // Any other value: check that it is valid JSON, then refuse its type.
    if (auto err = scan_.skipValue(); !err.ok()) return err;
    return Error(fmt::format("json: cannot unmarshal {} into a request record", JsonScanner::kindOf(c)));
  }

 private:
  Status readObject() {
    scan_.advance();  // '{'
    scan_.skipSpace();
    // The empty object is handled apart because the loop below starts by demanding a key.
    if (!scan_.atEnd() && scan_.peek() == '}') {
      scan_.advance();
      return {};
    }
    Status typeError;
    while (true) {
      std::string key;
      if (auto err = scan_.objectKey(&key); !err.ok()) return err;
      scan_.skipSpace();
      const BodyField* field = findField(key);
      MemberOutcome member = field ? readField(*field, key) : MemberOutcome{scan_.skipValue(), {}};
      if (!member.syntaxError.ok()) return member.syntaxError;
      // The first type error is the one reported. Later members are still checked and stored, and
      // a later syntax error takes precedence over it.
      if (typeError.ok()) typeError = std::move(member.typeError);
      scan_.skipSpace();
      if (scan_.atEnd()) return Error("unexpected EOF");
      if (scan_.peek() == ',') {
        scan_.advance();
        continue;
      }
      if (scan_.peek() == '}') {
        scan_.advance();
        return typeError;
      }
      return scan_.syntax("after object key:value pair");
    }
  }

  const BodyField* findField(const std::string& key) const {
    // Exact matches are tried over the whole table first, so a key that fits one field exactly
    // never goes to an earlier field that differs in case.
    for (const auto& f : fields_) {
      if (f.key == key) return &f;
    }
    const std::string folded = foldKey(key);
    for (const auto& f : fields_) {
      if (foldKey(f.key) == folded) return &f;
    }
    return nullptr;
  }

  MemberOutcome readField(const BodyField& field, const std::string& key) {
    if (scan_.atEnd()) return {Error("unexpected EOF"), {}};
    const char c = scan_.peek();
    if (c == 'n') return {scan_.literal("null"), {}};  // null leaves the field as it is
    auto mismatch = [&](const char* want) -> MemberOutcome {
      if (auto err = scan_.skipValue(); !err.ok()) return {err, {}};
      return {{}, Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonScanner::kindOf(c),
                                    key, want))};
    };
    // This comes after the null test, so a null does not set `present` on a raw field. For other
    // values the text is the slice the scanner passed over, unchanged.
    if (auto* raw = std::get_if<RawJsonField*>(&field.target)) {
      const size_t begin = scan_.offset();
      if (auto err = scan_.skipValue(); !err.ok()) return {err, {}};
      (*raw)->present = true;
      (*raw)->text.assign(scan_.text().substr(begin, scan_.offset() - begin));
      return {};
    }
    if (auto* text = std::get_if<std::string*>(&field.target)) {
      if (c != '"') return mismatch("string");
      std::string value;
      if (auto err = scan_.string(&value); !err.ok()) return {err, {}};
      **text = std::move(value);
      return {};
    }
    const bool isDouble = std::holds_alternative<double*>(field.target);
    if (c != '-' && (c < '0' || c > '9')) return mismatch(isDouble ? "float64" : "int64");
    std::string_view number;
    if (auto err = scan_.number(&number); !err.ok()) return {err, {}};
    const auto outOfRange = [&](const char* type) -> MemberOutcome {
      return {{}, Error(fmt::format("json: cannot unmarshal number {} into field {} of type {}", number, key, type))};
    };
    if (isDouble) {
      auto v = jsonNumberValue(number);
      if (!v.ok()) return outOfRange("float64");
      *std::get<double*>(field.target) = v.value();
      return {};
    }
    int64_t v = 0;
    // Whole values written with a fraction or exponent are refused as well: 12.0 and 1e3 both
    // fail. 9223372036854775808, one above the largest int64, fails through the error code of
    // from_chars.
    const bool integral = number.find_first_of(".eE") == std::string_view::npos;
    auto r = std::from_chars(number.data(), number.data() + number.size(), v);
    if (!integral || r.ec != std::errc() || r.ptr != number.data() + number.size()) return outOfRange("int64");
    *std::get<int64_t*>(field.target) = v;
    return {};
  }

  JsonScanner scan_;
  std::span<const BodyField> fields_;
};

}  // namespace

Status readBody(std::string_view body, std::span<const BodyField> fields) {
  return Reader(body, fields).read();
}

}  // namespace uvivi
