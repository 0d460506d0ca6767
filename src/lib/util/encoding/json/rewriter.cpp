#include "lib/util/encoding/json/writer.hpp"

// The rewriter of a JSON text: AppendJSONText writes the value of a text
// as AppendJSON would write it, in one pass while the parser reads it,
// without building the value.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>

#include "lib/util/encoding/json/handler.hpp"
#include "lib/util/encoding/json/reader.hpp"
#include "lib/util/encoding/json/write-sink.hpp"

namespace qf::util::encoding::json {

namespace {

// Writes a JSON text again while the parser reads it, in one pass. Objects
// whose members come in order, each name once, are written as they come;
// the others are put in order when they close, by moving their members'
// finished texts.
class Rewriter : public parserHandler {
 public:

  // The working memory of one rewrite, kept by each thread from one text to
  // the next.
  struct Scratch {
    struct Container {
      bool object;
      bool ordered;             // names strictly ascending so far
      std::size_t firstMember;  // index into members
      std::size_t count;
    };
    struct Member {
      // The name: in the text itself when it came whole from there, else
      // at nameAt in names (which may move as it grows).
      const char* nameInText;
      std::size_t nameAt, nameSize;
      std::size_t begin, end;  // of `"name":value` in the output
    };
    std::vector<Container> open;
    std::vector<Member> members;
    std::string names;   // the open objects' member names that were decoded
    std::string pieces;  // a string, name or number arriving in pieces
    std::string moved;   // an object's members while they are put in order
    std::vector<std::size_t> order;

    void clear() {
      open.clear();
      members.clear();
      names.clear();
      pieces.clear();
    }
    // What a rare large text needed is not kept for every later one.
    void trim() {
      constexpr std::size_t keep = 64 * 1024;
      if (moved.capacity() > keep) std::string().swap(moved);
      if (members.capacity() * sizeof(Member) > keep) std::vector<Member>().swap(members);
      if (open.capacity() * sizeof(Container) > keep) std::vector<Container>().swap(open);
      if (order.capacity() * sizeof(std::size_t) > keep) std::vector<std::size_t>().swap(order);
      if (names.capacity() > keep) std::string().swap(names);
      if (pieces.capacity() > keep) std::string().swap(pieces);
    }
  };

  Rewriter(detail::Sink& out, Scratch& scratch, std::string_view text) : out_(out), s_(scratch), text_(text) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) {
    beforeValue();
    s_.open.push_back({false, true, s_.members.size(), 0});
    out_.put('[');
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    s_.open.pop_back();
    out_.put(']');
    return true;
  }

  bool on_object_begin(boost::system::error_code&) {
    beforeValue();
    s_.open.push_back({true, true, s_.members.size(), 0});
    out_.put('{');
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    const Scratch::Container c = s_.open.back();
    s_.open.pop_back();
    if (c.count > 0) {
      s_.members.back().end = out_.size();
      if (!c.ordered) putInOrder(c);
      // The names decoded for this object are the last in names.
      for (std::size_t i = c.firstMember; i < s_.members.size(); ++i) {
        if (s_.members[i].nameInText == nullptr) {
          s_.names.resize(s_.members[i].nameAt);
          break;
        }
      }
      s_.members.resize(c.firstMember);
    }
    out_.put('}');
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    s_.pieces.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    const std::string_view name = whole(s);
    Scratch::Container& c = s_.open.back();
    if (c.count > 0) {
      Scratch::Member& last = s_.members.back();
      last.end = out_.size();
      out_.put(',');
      if (c.ordered && !nameBefore(nameOf(last), name)) c.ordered = false;
    }
    ++c.count;
    // A name without escapes is passed as a view of the text, which lives
    // as long as the rewrite.
    const std::less<const char*> less;
    if (!less(name.data(), text_.data()) && less(name.data(), text_.data() + text_.size())) {
      s_.members.push_back({name.data(), 0, name.size(), out_.size(), 0});
    } else {
      s_.members.push_back({nullptr, s_.names.size(), name.size(), out_.size(), 0});
      s_.names.append(name);
    }
    detail::writeString(out_, name);
    out_.put(':');
    s_.pieces.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    s_.pieces.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    beforeValue();
    detail::writeString(out_, whole(s));
    s_.pieces.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    s_.pieces.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t n, boost::json::string_view, boost::system::error_code& ec) {
    s_.pieces.clear();
    if (!detail::isExactInDouble(n)) return number(static_cast<double>(n), {}, ec);
    beforeValue();
    char* p = out_.room(detail::maxNumber);
    out_.wrote(std::to_chars(p, p + detail::maxNumber, n).ptr);
    return true;
  }
  bool on_uint64(std::uint64_t n, boost::json::string_view, boost::system::error_code& ec) {
    s_.pieces.clear();
    return number(static_cast<double>(n), {}, ec);
  }
  bool on_double(double f, boost::json::string_view s, boost::system::error_code& ec) {
    const bool ok = number(f, whole(s), ec);
    s_.pieces.clear();
    return ok;
  }

  bool on_bool(bool b, boost::system::error_code&) {
    beforeValue();
    out_.put(b ? std::string_view("true") : std::string_view("false"));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    beforeValue();
    out_.put("null");
    return true;
  }

  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  std::string_view nameOf(const Scratch::Member& m) const {
    return {m.nameInText != nullptr ? m.nameInText : s_.names.data() + m.nameAt, m.nameSize};
  }

  // Byte-wise order; most names differ in their first byte.
  static bool nameBefore(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
  }

  std::string_view whole(boost::json::string_view last) {
    if (s_.pieces.empty()) return {last.data(), last.size()};
    s_.pieces.append(last.data(), last.size());
    return s_.pieces;
  }

  void beforeValue() {
    if (s_.open.empty()) return;
    Scratch::Container& c = s_.open.back();
    if (!c.object && c.count++ > 0) out_.put(',');
  }

  bool number(double f, std::string_view text, boost::system::error_code& ec) {
    if (!std::isfinite(f)) {
      // Stops the parser; the value's own path reports it as AppendJSON does.
      ec = boost::json::error::exception;
      return false;
    }
    beforeValue();
    char* p = out_.room(detail::maxNumber);
    char* end = text.empty() ? nullptr : detail::writeNumberText(p, f, text);
    out_.wrote(end != nullptr ? end : detail::writeDouble(p, f));
    return true;
  }

  // Sorts the members of the object c that has just closed by name, keeps
  // the last of each name, and writes them again in that order.
  void putInOrder(const Scratch::Container& c) {
    const std::span<const Scratch::Member> members(s_.members.data() + c.firstMember, c.count);
    const std::size_t from = members.front().begin;
    s_.moved.assign(out_.data() + from, out_.size() - from);
    s_.order.resize(c.count);
    for (std::size_t i = 0; i < c.count; ++i) s_.order[i] = i;
    const auto name = [&](std::size_t i) { return nameOf(members[i]); };
    const auto before = [&](std::size_t a, std::size_t b) { return nameBefore(name(a), name(b)); };
    if (c.count <= 16) {
      // Most objects are small: an insertion sort, stable and without the
      // buffer that stable_sort takes.
      for (std::size_t i = 1; i < c.count; ++i) {
        const std::size_t v = s_.order[i];
        std::size_t j = i;
        for (; j > 0 && before(v, s_.order[j - 1]); --j) s_.order[j] = s_.order[j - 1];
        s_.order[j] = v;
      }
    } else {
      std::stable_sort(s_.order.begin(), s_.order.end(), before);
    }
    out_.truncate(from);
    char* p = out_.room(s_.moved.size());  // members only leave, so it fits
    for (std::size_t k = 0; k < c.count; ++k) {
      // Of members with one name, the stable sort leaves the last one last.
      if (k + 1 < c.count && !before(s_.order[k], s_.order[k + 1])) continue;
      if (p != out_.data() + from) *p++ = ',';
      const Scratch::Member& m = members[s_.order[k]];
      std::memcpy(p, s_.moved.data() + (m.begin - from), m.end - m.begin);
      p += m.end - m.begin;
    }
    out_.wrote(p);
  }

  detail::Sink& out_;
  Scratch& s_;
  const std::string_view text_;
};

}  // namespace

Error AppendJSONText(std::string& out, std::string_view text) {
  thread_local Rewriter::Scratch scratch;
  scratch.clear();
  const std::size_t start = out.size();
  boost::json::parse_options opts;
  opts.max_depth = MaxDepth;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  bool done = false;
  {
    // The text is about the size of what is written.
    detail::Sink sink(out, text.size() + 16);
    boost::json::basic_parser<Rewriter> p(opts, sink, scratch, text);
    const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
    // The parser stops after one value; only white space may follow it.
    done = !ec && p.done() && std::all_of(text.begin() + used, text.end(), IsSpace);
  }
  scratch.trim();
  if (done) return {};
  // A text that is not JSON, or a number the writer refuses: the value's
  // own path finds the same failure as Parse and AppendJSON would.
  out.resize(start);
  auto v = Parse(text);
  if (!v) return v.error();
  return AppendJSON(out, *v);
}

}  // namespace qf::util::encoding::json
