#include "config/yaml_tree.hpp"

#include <span>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

namespace korvald::yaml {

std::string describe(Position pos) {
  if (pos.line <= 0) return {};
  return fmt::format(" at line {}, column {}", pos.line, pos.column);
}

const Node* Node::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k->kind == Kind::Scalar && k->text == key) return v.get();
  }
  return nullptr;
}

namespace {

Position position_of(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return {mark.line + 1, mark.column + 1};
}

bool is_merge_key(const Node& key) { return key.kind == Node::Kind::Scalar && !key.quoted && key.text == "<<"; }

// Builds the tree from yaml-cpp's event stream. yaml-cpp's own node API keeps
// one of two equal keys silently and does not expand merge keys, so both are
// handled here, per mapping, when the mapping ends.
class TreeBuilder : public YAML::EventHandler {
 public:
  NodePtr take_root() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::Null;
    node->pos = position_of(mark);
    name_anchor(anchor);
    complete(std::move(node), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      // yaml-cpp registers an anchor when its node starts, so this is an
      // alias inside the node it names.
      fail(fmt::format("alias *{} refers to a node that contains it", anchor_name(anchor)), position_of(mark));
    }
    add(it->second);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::Scalar;
    node->text = value;
    // "!" is yaml-cpp's tag for quoted and block scalars.
    node->quoted = tag == "!" || tag == "tag:yaml.org,2002:str";
    node->pos = position_of(mark);
    name_anchor(anchor);
    complete(std::move(node), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::Sequence;
    node->pos = position_of(mark);
    name_anchor(anchor);
    stack_.push_back(Frame{std::move(node), anchor, nullptr});
  }

  void OnSequenceEnd() override { finish_container(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::Mapping;
    node->pos = position_of(mark);
    name_anchor(anchor);
    stack_.push_back(Frame{std::move(node), anchor, nullptr});
  }

  void OnMapEnd() override {
    Node& map = *stack_.back().node;
    check_duplicates(map);
    expand_merges(map);
    finish_container();
  }

  void OnAnchor(const YAML::Mark&, const std::string& name) override { pending_anchor_name_ = name; }

 private:
  struct Frame {
    std::shared_ptr<Node> node;
    YAML::anchor_t anchor;
    NodePtr pending_key;  // mappings: the key whose value is being read
  };

  [[noreturn]] void fail(const std::string& what, Position pos) const {
    const std::string path = path_of(stack_);
    throw ParseError{(path.empty() ? what : path + ": " + what) + describe(pos)};
  }

  std::string anchor_name(YAML::anchor_t anchor) const {
    const auto it = anchor_names_.find(anchor);
    return it == anchor_names_.end() ? fmt::format("{}", anchor) : it->second;
  }

  // yaml-cpp reports an anchor's name just before the node that carries it.
  void name_anchor(YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchor_names_[anchor] = pending_anchor_name_;
  }

  // An anchor becomes usable only once its node is complete.
  void complete(NodePtr node, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = node;
    add(std::move(node));
  }

  void finish_container() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    complete(std::move(frame.node), frame.anchor);
  }

  void add(NodePtr node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& top = stack_.back();
    if (top.node->kind == Node::Kind::Sequence) {
      top.node->items.push_back(std::move(node));
    } else if (!top.pending_key) {
      top.pending_key = std::move(node);
    } else {
      top.node->entries.emplace_back(std::move(top.pending_key), std::move(node));
      top.pending_key = nullptr;
    }
  }

  // Only scalar keys can name a field; other keys are never looked up.
  void check_duplicates(const Node& map) const {
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string> seen_quoted;
    for (const auto& [key, value] : map.entries) {
      if (key->kind != Node::Kind::Scalar) continue;
      // A quoted "<<" is an ordinary key, distinct from the merge key.
      auto& set = key->text == "<<" && key->quoted ? seen_quoted : seen;
      if (!set.insert(key->text).second) {
        fail_in_map(fmt::format("duplicate field `{}`", key->text), key->pos);
      }
    }
  }

  // Own keys win over merged ones; among several merged mappings the earlier
  // one wins (YAML merge key rules).
  void expand_merges(Node& map) const {
    std::vector<std::pair<NodePtr, NodePtr>> own;
    std::vector<const Node*> sources;
    for (auto& entry : map.entries) {
      if (!is_merge_key(*entry.first)) {
        own.push_back(std::move(entry));
        continue;
      }
      const Node& value = *entry.second;
      if (value.kind == Node::Kind::Mapping) {
        sources.push_back(&value);
      } else if (value.kind == Node::Kind::Sequence) {
        for (const NodePtr& item : value.items) {
          if (item->kind != Node::Kind::Mapping) {
            fail_in_map("merge key `<<` takes a mapping or a list of mappings", item->pos);
          }
          sources.push_back(item.get());
        }
      } else {
        fail_in_map("merge key `<<` takes a mapping or a list of mappings", value.pos);
      }
    }
    if (sources.empty()) {
      map.entries = std::move(own);
      return;
    }
    std::unordered_set<std::string> present;
    for (const auto& [key, value] : own) {
      if (key->kind == Node::Kind::Scalar) present.insert(key->text);
    }
    for (const Node* source : sources) {
      for (const auto& entry : source->entries) {
        const Node& key = *entry.first;
        if (key.kind == Node::Kind::Scalar && !present.insert(key.text).second) continue;
        own.push_back(entry);
      }
    }
    map.entries = std::move(own);
  }

  // Errors found when a mapping ends name the mapping's own path, which is
  // the path of the frames below it.
  [[noreturn]] void fail_in_map(const std::string& what, Position pos) const {
    const std::string path = path_of(std::span<const Frame>(stack_).first(stack_.size() - 1));
    throw ParseError{(path.empty() ? what : path + ": " + what) + describe(pos)};
  }

  static std::string path_of(std::span<const Frame> frames) {
    std::string path;
    for (const Frame& f : frames) {
      if (f.node->kind == Node::Kind::Sequence) {
        path += fmt::format("[{}]", f.node->items.size());
      } else if (f.pending_key && f.pending_key->kind == Node::Kind::Scalar) {
        if (!path.empty()) path += '.';
        path += f.pending_key->text;
      } else {
        break;
      }
    }
    return path;
  }

  std::vector<Frame> stack_;
  NodePtr root_;
  std::unordered_map<YAML::anchor_t, NodePtr> anchors_;
  std::unordered_map<YAML::anchor_t, std::string> anchor_names_;
  std::string pending_anchor_name_;
};

}  // namespace

NodePtr parse_document(std::string_view text) {
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    TreeBuilder builder;
    if (!parser.HandleNextDocument(builder)) return nullptr;
    NodePtr root = builder.take_root();
    TreeBuilder rest;
    if (parser.HandleNextDocument(rest)) {
      throw ParseError{"expected a single YAML document, found more than one"};
    }
    return root;
  } catch (const YAML::Exception& e) {
    throw ParseError{e.msg + describe(position_of(e.mark))};
  }
}

}  // namespace korvald::yaml
