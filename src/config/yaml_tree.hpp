#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvald::yaml {

// 1-based source position; line 0 means unknown.
struct Position {
  int line = 0;
  int column = 0;
};

// " at line L, column C", or nothing when the position is unknown.
std::string describe(Position pos);

struct Node;
using NodePtr = std::shared_ptr<const Node>;

// A YAML node as written, before any schema is applied. Aliases share the
// anchored node, so the tree is a DAG; merge keys are already expanded.
struct Node {
  enum class Kind { Null, Scalar, Sequence, Mapping };

  Kind kind = Kind::Null;
  // Scalars: the text and whether it was written quoted (or tagged !!str),
  // which makes it a string whatever it looks like.
  std::string text;
  bool quoted = false;
  Position pos;
  std::vector<NodePtr> items;
  // Own keys in document order, then keys taken in through `<<`.
  std::vector<std::pair<NodePtr, NodePtr>> entries;

  // Value of the first entry whose key is the scalar `key`; nullptr if none.
  const Node* find(std::string_view key) const;
};

// Thrown by parse_document with a message that already names the key path
// and the position where that is known.
struct ParseError {
  std::string message;
};

// Parses the only document of `text`. Returns nullptr for a stream without a
// document (empty, or comments only). A key given twice in one mapping, an
// alias that refers to a node containing itself, a malformed merge value,
// a second document and any syntax error are reported as ParseError.
NodePtr parse_document(std::string_view text);

}  // namespace korvald::yaml
