/*
 * Turns one JSON text into a tree of record nodes, driven by the parser's events. A container
 * waits on a stack from its begin event to its end event, while a scalar is attached at once to
 * the innermost open container; a value that finishes with none open becomes the root. Strings,
 * keys and numbers may arrive in pieces, so all three share one buffer that has to be empty again
 * before the next token. ParseNode runs the parser, checks what follows the document and moves the
 * root out.
 */
#include "lib/util/encoding/json/node.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "lib/util/encoding/json/handler.hpp"

namespace qf::util::encoding::json {
namespace {

using record::Node;

// Builds nodes straight from the parser's events, so that objects keep
// every key in document order, repeated ones included: a later key must be
// decoded after an earlier one even when they differ only in letter case.
class JsonHandler : public parserHandler {
 public:
  Node root;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return Open(Node::Type::Seq); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return Close(); }
  bool on_object_begin(boost::system::error_code&) { return Open(Node::Type::Map); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return Close(); }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    Node n;
    n.type = Node::Type::String;
    // The earlier pieces come first and `s` is the last one. A moved-from string has no guaranteed
    // content, so part_ is cleared before the next token appends to it.
    n.text = std::move(part_);
    n.text.append(s.data(), s.size());
    part_.clear();
    return Put(std::move(n));
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    std::string key = std::move(part_);
    key.append(s.data(), s.size());
    part_.clear();
    // Keys need a stack of their own because a value may be an object with keys. In {"a":{"b":1}}
    // both a and b are waiting when 1 arrives; 1 takes b, and the closed inner object then takes
    // a.
    keys_.push_back(std::move(key));
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
    Node n = Number(Node::Type::Int, s);
    n.i = i;
    return Put(std::move(n));
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::system::error_code&) {
    Node n = Number(Node::Type::Uint, s);
    n.u = u;
    return Put(std::move(n));
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
    Node n = Number(Node::Type::Float, s);
    n.d = d;
    return Put(std::move(n));
  }
  bool on_bool(bool b, boost::system::error_code&) {
    Node n;
    n.type = Node::Type::Bool;
    n.b = b;
    n.text = b ? "true" : "false";
    return Put(std::move(n));
  }
  bool on_null(boost::system::error_code&) {
    Node n;
    // The type stays at Node's default here; only the text is set.
    n.text = "null";
    return Put(std::move(n));
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // Keeps the digits as they were written beside the parsed value, which the caller fills in.
  Node Number(Node::Type t, boost::json::string_view s) {
    Node n;
    n.type = t;
    n.text = std::move(part_);
    n.text.append(s.data(), s.size());
    part_.clear();
    return n;
  }
  bool Open(Node::Type t) {
    Node n;
    n.type = t;
    open_.push_back(std::move(n));
    return true;
  }
  // The container is popped before Put runs, so that Put sees its parent as the innermost open
  // one.
  bool Close() {
    Node n = std::move(open_.back());
    open_.pop_back();
    return Put(std::move(n));
  }
  // Attaches a finished value to the innermost open container.
  bool Put(Node n) {
    if (open_.empty()) {
      root = std::move(n);
    } else if (open_.back().type == Node::Type::Seq) {
      open_.back().items.push_back(std::move(n));
    } else {
      open_.back().members.push_back({std::move(keys_.back()), std::move(n)});
      keys_.pop_back();
    }
    return true;
  }

  std::vector<Node> open_;
  std::vector<std::string> keys_;
  std::string part_;
};

}  // namespace

Result<record::Node> ParseNode(std::string_view text) {
  boost::system::error_code ec;
  boost::json::basic_parser<JsonHandler> p(boost::json::parse_options{});
  // The `false` says that no more input will come, so a text that ends too early is reported in
  // `ec` instead of leaving the parser waiting.
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec) return Errorf("json: {} at offset {}", ec.message(), used);
  // The parser stops after one document; anything but white space after it
  // is an error, not something to ignore.
  const std::size_t rest = text.find_first_not_of(" \t\r\n", used);
  // For `{} x` the offset given is 3, that of the x and not of the space before it.
  if (rest != std::string_view::npos) return Errorf("json: extra data at offset {}", rest);
  return std::move(p.handler().root);
}

}  // namespace qf::util::encoding::json
