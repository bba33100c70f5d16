#include "core/service/json/json_reader.h"

#include <optional>
#include <string>
#include <vector>

#include "core/service/json/json_scanner.h"

namespace uvivi {
namespace {

// Builds the document without recursion: one frame per open container.
class DocumentReader {
 public:
  explicit DocumentReader(std::string_view text) : scan_(text) {}

  Result<nlohmann::json> read() {
    nlohmann::json value;
    while (true) {
      bool opened = false;
      if (auto err = readValueStart(value, opened); !err.ok()) return fail(*err);
      if (opened) continue;
      bool closedAll = false;
      if (auto err = placeValue(value, closedAll); !err.ok()) return fail(*err);
      if (closedAll) break;
    }
    scan_.skipSpace();
    if (!scan_.atEnd()) return fail(scan_.syntax("after top-level value"));
    return value;
  }

  size_t errorOffset() const { return errorOffset_; }

 private:
  struct Frame {
    nlohmann::json container;
    std::string key;  // of the member being read, in an object
  };

  Error fail(Error err) {
    errorOffset_ = tokenStart_.value_or(scan_.offset());
    return err;
  }

  // Reads a scalar or an empty container into `value`, or opens a frame for
  // a container with members (`opened`).
  Status readValueStart(nlohmann::json& value, bool& opened) {
    scan_.skipSpace();
    if (scan_.atEnd()) return Error("unexpected EOF");
    const char c = scan_.peek();
    if (c == '{' || c == '[') {
      if (stack_.size() >= kMaxJsonDepth) return Error("exceeded max depth");
      const bool isObject = c == '{';
      scan_.advance();
      scan_.skipSpace();
      value = isObject ? nlohmann::json::object() : nlohmann::json::array();
      if (!scan_.atEnd() && scan_.peek() == (isObject ? '}' : ']')) {
        scan_.advance();
        return {};
      }
      stack_.push_back(Frame{std::move(value), {}});
      opened = true;
      return isObject ? scan_.objectKey(&stack_.back().key) : Status{};
    }
    if (c == '"') {
      std::string text;
      if (auto err = scan_.string(&text); !err.ok()) return err;
      value = std::move(text);
      return {};
    }
    if (c == 't' || c == 'f') {
      value = c == 't';
      return scan_.literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      value = nullptr;
      return scan_.literal("null");
    }
    if (c != '-' && (c < '0' || c > '9')) return scan_.syntax("looking for beginning of value");
    const size_t start = scan_.offset();
    std::string_view text;
    if (auto err = scan_.number(&text); !err.ok()) return err;
    auto number = jsonNumberValue(text);
    if (!number.ok()) {
      tokenStart_ = start;
      return number.error();
    }
    value = number.value();
    return {};
  }

  // Puts a complete value into its container and reads what follows it:
  // closing containers complete them in turn; `closedAll` once the value is
  // the document's.
  Status placeValue(nlohmann::json& value, bool& closedAll) {
    while (true) {
      if (stack_.empty()) {
        closedAll = true;
        return {};
      }
      Frame& top = stack_.back();
      const bool isObject = top.container.is_object();
      if (isObject) {
        top.container[top.key] = std::move(value);
      } else {
        top.container.push_back(std::move(value));
      }
      scan_.skipSpace();
      if (scan_.atEnd()) return Error("unexpected EOF");
      const char d = scan_.peek();
      if (d == ',') {
        scan_.advance();
        if (!isObject) return {};
        top.key.clear();
        return scan_.objectKey(&top.key);
      }
      if (d != (isObject ? '}' : ']')) {
        return scan_.syntax(isObject ? "after object key:value pair" : "after array element");
      }
      scan_.advance();
      value = std::move(top.container);
      stack_.pop_back();
    }
  }

  JsonScanner scan_;
  std::vector<Frame> stack_;
  size_t errorOffset_ = 0;
  std::optional<size_t> tokenStart_;  // where a failing token began, when it is not the position
};

}  // namespace

Result<nlohmann::json> parseJson(std::string_view text, size_t* errorOffset) {
  DocumentReader reader(text);
  auto doc = reader.read();
  if (!doc.ok() && errorOffset) *errorOffset = reader.errorOffset();
  return doc;
}

}  // namespace uvivi
