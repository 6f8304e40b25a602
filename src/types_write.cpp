/*
 * Serializes a ChatCompletionRequest to compact JSON text. to_json reserves a buffer sized by
 * estimate_size, then a Writer appends to that buffer by reference, descending from the request
 * through messages, content parts, tools, tool calls and tool choice. Each optional field is
 * written only when it is set. Each Extra map is spliced in after its object's modelled members,
 * so unmodelled members pass through with their stored text. Strings are escaped by
 * detail::append_json_string, floats go through detail::append_float, and raw values are copied as
 * their text.
 */
#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>

#include "types.hpp"
#include "types_format.hpp"

namespace korvald {

namespace {

// Appends JSON to a string it holds by reference, so that string must outlive the Writer. Only
// request is public, and every helper appends straight to out_.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // model and messages are always written first, so every later member can open with its own
  // comma. The optional members follow in a fixed order, and r.extra comes last. An empty messages
  // vector gives "messages":[].
  void request(const ChatCompletionRequest& r) {
    out_ += "{\"model\":";
    str(r.model);
    out_ += ",\"messages\":[";
    for (std::size_t i = 0; i < r.messages.size(); ++i) {
      comma(i);
      message(r.messages[i]);
    }
    out_.push_back(']');
    if (r.temperature) {
      out_ += ",\"temperature\":";
      detail::append_float(out_, *r.temperature);
    }
    if (r.top_p) {
      out_ += ",\"top_p\":";
      detail::append_float(out_, *r.top_p);
    }
    if (r.max_tokens) {
      out_ += ",\"max_tokens\":";
      integer(*r.max_tokens);
    }
    if (r.stream) {
      out_ += ",\"stream\":";
      boolean(*r.stream);
    }
    // include_usage is always written first inside stream_options, which gives the extras that
    // follow a member to put their commas after.
    if (r.stream_options) {
      out_ += ",\"stream_options\":{\"include_usage\":";
      boolean(r.stream_options->include_usage);
      extra(r.stream_options->extra);
      out_.push_back('}');
    }
    if (r.tools) {
      out_ += ",\"tools\":[";
      for (std::size_t i = 0; i < r.tools->size(); ++i) {
        comma(i);
        tool((*r.tools)[i]);
      }
      out_.push_back(']');
    }
    if (r.tool_choice) {
      out_ += ",\"tool_choice\":";
      tool_choice(*r.tool_choice);
    }
    // stop holds either one string or a list; a single string is written bare, not as a
    // one-element array.
    if (r.stop) {
      out_ += ",\"stop\":";
      if (const auto* one = std::get_if<std::string>(&*r.stop)) {
        str(*one);
      } else {
        const auto& list = std::get<std::vector<std::string>>(*r.stop);
        out_.push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
          comma(i);
          str(list[i]);
        }
        out_.push_back(']');
      }
    }
    extra(r.extra);
    out_.push_back('}');
  }

 private:
  // Separator for array elements: index 0 gets none and each later element gets a leading comma.
  void comma(std::size_t index) {
    if (index != 0) {
      out_.push_back(',');
    }
  }
  void str(std::string_view s) { detail::append_json_string(out_, s); }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  template <class I>
  void integer(I v) {
    static_assert(std::is_integral_v<I>);
    // The longest 64-bit integer, with its minus sign, is 20 characters, so 24 bytes hold any
    // value up to that width; to_chars writes no terminator, so res.ptr marks where to stop
    // appending.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }

  // An absent optional emits nothing at all, not a null member.
  void opt_str(std::string_view key, const std::optional<std::string>& v) {
    if (v) {
      member(key);
      str(*v);
    }
  }
  // ,"key":
  void member(std::string_view key) {
    // Because of this leading comma, member may only follow a member that is already written. This
    // holds at every call site, since each object opens with a required key.
    out_.push_back(',');
    str(key);
    out_.push_back(':');
  }

  // Each pair becomes ,"key": followed by raw.text() copied as is, so that stored text must
  // already be valid JSON. An empty Extra adds nothing.
  void extra(const Extra& e) {
    for (const auto& [key, raw] : e) {
      member(key);
      out_ += raw.text();
    }
  }

  // role is always written first, so opt_str, member and extra always have a preceding member to
  // put their commas after.
  void message(const ChatMessage& m) {
    out_ += "{\"role\":";
    str(to_string(m.role));
    if (m.content) {
      out_ += ",\"content\":";
      content(*m.content);
    }
    opt_str("name", m.name);
    opt_str("tool_call_id", m.tool_call_id);
    if (m.tool_calls) {
      out_ += ",\"tool_calls\":[";
      for (std::size_t i = 0; i < m.tool_calls->size(); ++i) {
        comma(i);
        tool_call((*m.tool_calls)[i]);
      }
      out_.push_back(']');
    }
    extra(m.extra);
    out_.push_back('}');
  }

  // A string becomes a JSON string and a vector of parts becomes an array; any other alternative
  // held by value is written as null.
  void content(const MessageContent& c) {
    if (const auto* text = std::get_if<std::string>(&c.value)) {
      str(*text);
    } else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&c.value)) {
      out_.push_back('[');
      for (std::size_t i = 0; i < parts->size(); ++i) {
        comma(i);
        part((*parts)[i]);
      }
      out_.push_back(']');
    } else {
      out_ += "null";
    }
  }

  // Text and image parts are rebuilt with a fixed type member. Any other part is an OpaquePart,
  // whose members are written back whole through object with no type added.
  void part(const ContentPart& p) {
    if (const auto* text = std::get_if<TextPart>(&p)) {
      out_ += "{\"type\":\"text\",\"text\":";
      str(text->text);
      extra(text->extra);
      out_.push_back('}');
    } else if (const auto* image = std::get_if<ImagePart>(&p)) {
      out_ += "{\"type\":\"image_url\",\"image_url\":";
      image_url(image->image_url);
      extra(image->extra);
      out_.push_back('}');
    } else {
      object(std::get<OpaquePart>(p).raw);
    }
  }

  void image_url(const ImageUrl& u) {
    out_ += "{\"url\":";
    str(u.url);
    opt_str("detail", u.detail);
    extra(u.extra);
    out_.push_back('}');
  }

  // The function object is closed before t.extra is written, so function extras land inside
  // function and tool extras land at the tool level. parameters is raw JSON text copied as is,
  // while description is escaped as a string.
  void tool(const Tool& t) {
    out_ += "{\"type\":";
    str(t.type);
    out_ += ",\"function\":{\"name\":";
    str(t.function.name);
    opt_str("description", t.function.description);
    if (t.function.parameters) {
      out_ += ",\"parameters\":";
      out_ += t.function.parameters->text();
    }
    extra(t.function.extra);
    out_.push_back('}');
    extra(t.extra);
    out_.push_back('}');
  }

  // arguments is written as an escaped JSON string, not spliced in as raw JSON the way tool
  // parameters are.
  void tool_call(const ToolCall& c) {
    out_ += "{\"id\":";
    str(c.id);
    out_ += ",\"type\":";
    str(c.type);
    out_ += ",\"function\":{\"name\":";
    str(c.function.name);
    out_ += ",\"arguments\":";
    str(c.function.arguments);
    extra(c.function.extra);
    out_.push_back('}');
    extra(c.extra);
    out_.push_back('}');
  }

  // A string choice is written as a bare JSON string. Otherwise the variant is read as a
  // ToolChoiceObject and written with the same nested-extras layout as tool.
  void tool_choice(const ToolChoice& c) {
    if (const auto* mode = std::get_if<std::string>(&c)) {
      str(*mode);
      return;
    }
    const auto& o = std::get<ToolChoiceObject>(c);
    out_ += "{\"type\":";
    str(o.type);
    out_ += ",\"function\":{\"name\":";
    str(o.function.name);
    extra(o.function.extra);
    out_.push_back('}');
    extra(o.extra);
    out_.push_back('}');
  }

  // Members as `{"k":v,...}`: an unmodelled part kept whole.
  void object(const Extra& members) {
    out_.push_back('{');
    // Unlike member, the first pair here has no member before it in this object, so commas go only
    // between pairs; an empty map gives {}.
    bool first = true;
    for (const auto& [key, raw] : members) {
      if (!first) {
        out_.push_back(',');
      }
      first = false;
      str(key);
      out_.push_back(':');
      out_ += raw.text();
    }
    out_.push_back('}');
  }

  std::string& out_;
};

// Rough size of the output, so that the common large case (long message
// texts) is written without regrowing the buffer.
std::size_t estimate_size(const ChatCompletionRequest& r) {
  // Example: model "m" and one message with 1600 text bytes gives 256 + 1 + 48 + 1600 + 1600/16 =
  // 2005.
  std::size_t n = 256 + r.model.size();
  for (const auto& m : r.messages) {
    n += 48;
    // A message without content still counts its fixed 48.
    if (!m.content) {
      continue;
    }
    if (const auto* text = std::get_if<std::string>(&m.content->value)) {
      n += text->size() + text->size() / 16;
    } else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content->value)) {
      for (const auto& p : *parts) {
        n += 48;
        if (const auto* t = std::get_if<TextPart>(&p)) {
          n += t->text.size() + t->text.size() / 16;
        } else if (const auto* i = std::get_if<ImagePart>(&p)) {
          // For an image only the URL length is counted; opaque parts add just the fixed 48 per
          // part.
          n += i->image_url.url.size();
        }
      }
    }
  }
  return n;
}

}  // namespace

std::string to_json(const ChatCompletionRequest& request) {
  std::string out;
  // reserve only sets capacity, so output longer than the estimate still grows the string as
  // usual.
  out.reserve(estimate_size(request));
  Writer(out).request(request);
  return out;
}

}  // namespace korvald
