/*
 * Parses, searches, edits, writes out and schema-checks XML trees with libxml2, behind handles
 * that pair a raw node pointer with a shared reference to its tree. A load parses the text, drops
 * blank text nodes, puts the result into a new Tree and validates it when schemas are attached; on
 * failure an empty document takes its place. Prefixes, schemas and the last parse error sit in
 * Props, which is handed from each tree to the next. An edit does not free the nodes it unlinks:
 * they go into the tree's detached set, since handles may still point at them, and leave it when
 * inserted again.
 */
#include "platform/xml.h"

#include <libxml/parser.h>
#include <libxml/schemasInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cctype>
#include <climits>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unordered_set>

namespace xml {
namespace detail {

// Properties of a document object; they outlive the trees it loads.
struct Props {
  // Read by XPath selection and by createElement; setProperty replaces the whole map.
  std::map<std::string, std::string> selectionNs;  // prefix -> namespace
  std::shared_ptr<SchemaCache> schemas;
  ParseError parseError;
};

// One parsed tree and the nodes taken out of it (or created for it) and not yet put back.
struct Tree {
  xmlDocPtr doc = nullptr;
  std::shared_ptr<Props> props;
  // Filled by Finish only when schemas are attached at load time; otherwise empty, and validation
  // errors then carry no source line.
  std::string source;  // the text it was parsed from, for error reports
  // These nodes hang from no parent, so freeing the doc would not reach them. Code that unlinks or
  // creates a node must insert it here, and code that links it must erase it, or it leaks or is
  // freed twice.
  std::unordered_set<xmlNodePtr> detached;

  ~Tree() {
    // Only the roots of detached pieces are freed here; the rest go with them or with the doc.
    for (xmlNodePtr n : detached)
      if (n->parent == nullptr) xmlFreeNode(n);
    // The doc goes last: xmlFreeNode looks at the node's doc for the dictionary that may own its
    // strings.
    xmlFreeDoc(doc);
  }
};

}  // namespace detail

namespace {

// Entity substitution is not asked for, so references to declared entities can stay in the tree as
// nodes of their own.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
// 256 shifted by 20 bits is 268,435,456 bytes; a file of exactly that size is still accepted.
constexpr std::size_t kMaxFileSize = 256u << 20;

// Also used for docs and attributes: libxml2 gives these structs the same leading fields (type,
// name, children, parent, next, prev, doc). Fields beyond those may be read only after checking
// the type.
xmlNodePtr N(void* p) { return static_cast<xmlNodePtr>(p); }
// The pointer lives only as long as the string, and libxml2 reads up to the first zero byte.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

std::string Str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : std::string(); }

// Takes an xmlChar* that libxml2 allocated.
std::string Take(xmlChar* s) {
  // A null pointer gives an empty string; xmlFree accepts null too.
  std::string r = Str(s);
  xmlFree(s);
  return r;
}

void SilentStructured(void*, xmlErrorPtr) {}
void SilentGeneric(void*, const char*, ...) {}

// Library set-up: nothing is ever fetched over the network.
void InitOnce() {
  // The first caller on any thread does the set-up while the others wait, so each entry point can
  // call this without further locking.
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(xmlNoNetExternalEntityLoader);
  });
}

// Keeps libxml2 from printing diagnostics on this thread for the scope; the handlers that
// were set before are put back.
class QuietErrors {
 public:
  // The old handlers are read in the initialiser list, before the body overwrites them. Objects of
  // this class must therefore end in reverse order of creation, as nested scopes do; loadXML
  // inside another quiet scope relies on that.
  QuietErrors()
      : structured_(xmlStructuredError),
        structuredCtx_(xmlStructuredErrorContext),
        generic_(xmlGenericError),
        genericCtx_(xmlGenericErrorContext) {
    InitOnce();
    xmlSetStructuredErrorFunc(nullptr, SilentStructured);
    xmlSetGenericErrorFunc(nullptr, SilentGeneric);
  }
  ~QuietErrors() {
    xmlSetStructuredErrorFunc(structuredCtx_, structured_);
    xmlSetGenericErrorFunc(genericCtx_, generic_);
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  xmlStructuredErrorFunc structured_;
  void* structuredCtx_;
  xmlGenericErrorFunc generic_;
  void* genericCtx_;
};

// For " 42\n" b stops at 1 and e at 3, giving "42". In an all-blank text b runs up to e, so the
// result is empty.
std::string Trim(std::string s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string LineOf(std::string_view text, long line) {
  if (line <= 0) return {};
  std::size_t pos = 0;
  for (long l = 1; l < line; ++l) {
    pos = text.find('\n', pos);
    if (pos == std::string_view::npos) return {};
    ++pos;
  }
  std::size_t end = text.find('\n', pos);
  std::string s(text.substr(pos, end == std::string_view::npos ? text.npos : end - pos));
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

ParseError FromXmlError(const xmlError* e, std::string_view text) {
  ParseError pe;
  // A missing error or a code of 0 becomes an internal error, because errorCode 0 would read as
  // success.
  pe.errorCode = (e && e->code) ? e->code : XML_ERR_INTERNAL_ERROR;
  pe.reason = Trim(e && e->message ? e->message : "the text is not well formed");
  pe.line = e ? e->line : 0;
  // libxml2 keeps the column of a parser error in int2.
  pe.linepos = e ? e->int2 : 0;
  pe.srcText = LineOf(text, pe.line);
  return pe;
}

// Missing content counts as blank.
bool IsBlank(const xmlChar* s) {
  if (s == nullptr) return true;
  for (; *s; ++s)
    if (!std::isspace(*s)) return false;
  return true;
}

// Whitespace-only text nodes go, except under xml:space="preserve".
void DropBlankText(xmlNodePtr parent, bool preserve) {
  // The next sibling is read before c may be freed. CDATA sections stay even when blank, since
  // only plain text nodes are tested.
  for (xmlNodePtr c = parent->children; c != nullptr;) {
    xmlNodePtr next = c->next;
    if (c->type == XML_TEXT_NODE && !preserve && IsBlank(c->content)) {
      xmlUnlinkNode(c);
      xmlFreeNode(c);
    } else if (c->type == XML_ELEMENT_NODE) {
      // The result is 1 for preserve, 0 for default and -1 when xml:space is not given. An
      // explicit default therefore switches off what the parent passed down, while -1 inherits it.
      int sp = xmlNodeGetSpacePreserve(c);
      DropBlankText(c, sp == 1 || (sp == -1 && preserve));
    }
    c = next;
  }
}

// Gives a failed load and a new Document a real tree without a root, so the handle stays usable
// instead of null.
xmlDocPtr NewEmptyDoc() {
  xmlDocPtr d = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
  if (d == nullptr) throw std::bad_alloc();
  return d;
}

// The tree takes the doc over, also when making it fails.
std::shared_ptr<detail::Tree> MakeTree(xmlDocPtr doc, std::shared_ptr<detail::Props> props) {
  // Until t->doc is set nobody owns the doc, so a failed allocation must free it here; from then
  // on the Tree's destructor does.
  std::shared_ptr<detail::Tree> t;
  try {
    t = std::make_shared<detail::Tree>();
  } catch (...) {
    xmlFreeDoc(doc);
    throw;
  }
  t->doc = doc;
  // Texts are UTF-8; with an encoding set, serialisation writes characters, not references.
  if (doc->encoding == nullptr) doc->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));
  t->props = std::move(props);
  return t;
}

// Serialises one node without any added formatting.
std::string Dump(xmlNodePtr n) {
  if (n->type == XML_DOCUMENT_NODE) {
    std::string out;
    // Each top-level node gets a line of its own and no XML declaration is written: a comment and
    // a root element give two lines, each ending in a newline.
    for (xmlNodePtr c = n->children; c; c = c->next) out += Dump(c) + "\n";
    return out;
  }
  if (n->type == XML_ATTRIBUTE_NODE) {
    // The content comes back with its references resolved, so it has to be escaped again before it
    // goes between quotes.
    xmlChar* v = xmlNodeGetContent(n);
    std::string value = Take(v);
    std::string out = Str(n->name);
    if (n->ns && n->ns->prefix) out = Str(n->ns->prefix) + ":" + out;
    xmlChar* esc = xmlEncodeSpecialChars(n->doc, X(value));
    return out + "=\"" + Take(esc) + "\"";
  }
  // Written straight into a string, which grows geometrically (an xmlBuffer grows by small
  // steps, which made a large text node quadratic to serialise).
  std::string r;
  // libxml2 expects the number of bytes taken, or a negative number on failure.
  auto write = [](void* context, const char* data, int length) {
    try {
      static_cast<std::string*>(context)->append(data, static_cast<std::size_t>(length));
      return length;
    } catch (const std::bad_alloc&) {
      return -1;  // no exception through the library's frames
    }
  };
  xmlOutputBufferPtr out = xmlOutputBufferCreateIO(write, nullptr, &r, xmlFindCharEncodingHandler("UTF-8"));
  if (out == nullptr) throw std::bad_alloc();
  // The two zeros are the indentation level and the format flag, so no white space is added.
  xmlNodeDumpOutput(out, n->doc, n, 0, 0, "UTF-8");
  // Closing flushes what is still buffered into r, so r is complete only after this call.
  xmlOutputBufferClose(out);
  return r;
}

// Lets insertBefore refuse a move that would make a node its own descendant, which would turn
// every walk up or down the tree into an endless loop.
bool IsAncestorOrSelf(xmlNodePtr a, xmlNodePtr n) {
  for (; n; n = n->parent)
    if (n == a) return true;
  return false;
}

// Links child under parent before ref (at the end when ref is null), without merging texts.
void Link(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr ref) {
  // Stands in for xmlAddChild, which merges a text into a neighbouring text node and frees the one
  // passed in, leaving its handles dangling. The child must already be unlinked, since its old
  // neighbours are not touched here, and ref must be a child of parent.
  child->parent = parent;
  if (ref == nullptr) {
    child->prev = parent->last;
    child->next = nullptr;
    if (parent->last) parent->last->next = child;
    else parent->children = child;
    parent->last = child;
  } else {
    child->next = ref;
    child->prev = ref->prev;
    if (ref->prev) ref->prev->next = child;
    else parent->children = child;
    ref->prev = child;
  }
}

}  // namespace

// ---- Node ----

void Node::Check() const {
  if (node_ == nullptr) throw DomError(kEPointer, "null node");
}

NodeType Node::nodeType() const {
  Check();
  switch (N(node_)->type) {
    case XML_ELEMENT_NODE: return NodeType::Element;
    case XML_ATTRIBUTE_NODE: return NodeType::Attribute;
    case XML_TEXT_NODE: return NodeType::Text;
    case XML_CDATA_SECTION_NODE: return NodeType::CData;
    case XML_PI_NODE: return NodeType::ProcessingInstruction;
    case XML_COMMENT_NODE: return NodeType::Comment;
    case XML_DOCUMENT_NODE: return NodeType::Document;
    // Entity references, DTD nodes and the like end up here.
    default: return NodeType::Other;
  }
}

// Attribute and tag lookups compare against this name, so they match the prefix as written and do
// not resolve namespaces.
std::string Node::nodeName() const {
  Check();
  xmlNodePtr n = N(node_);
  switch (n->type) {
    case XML_TEXT_NODE: return "#text";
    case XML_CDATA_SECTION_NODE: return "#cdata-section";
    case XML_COMMENT_NODE: return "#comment";
    case XML_DOCUMENT_NODE: return "#document";
    default: break;
  }
  std::string name = Str(n->name);
  if ((n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE) && n->ns && n->ns->prefix)
    return Str(n->ns->prefix) + ":" + name;
  return name;
}

std::string Node::baseName() const {
  Check();
  xmlNodePtr n = N(node_);
  // A processing instruction answers its target; texts, comments and documents have no base name.
  if (n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE || n->type == XML_PI_NODE)
    return Str(n->name);
  return {};
}

std::string Node::namespaceURI() const {
  Check();
  xmlNodePtr n = N(node_);
  if ((n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE) && n->ns)
    return Str(n->ns->href);
  return {};
}

std::string Node::text() const {
  Check();
  xmlChar* c = xmlNodeGetContent(N(node_));
  return Take(c);
}

void Node::setText(std::string_view value) {
  Check();
  xmlNodePtr n = N(node_);
  std::string v(value);
  if (n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE) {
    // Children may still be held by handles: detach them instead of freeing.
    while (xmlNodePtr c = n->children) {
      // Unlinking moves n->children on to the next sibling, which is what ends the loop.
      xmlUnlinkNode(c);
      tree_->detached.insert(c);
    }
    // A document can hold no text directly, so it is only emptied and the value is ignored.
    if (n->type == XML_DOCUMENT_NODE) return;
    // An empty value still adds a text node, so hasChildNodes() is true afterwards.
    xmlNodePtr t = xmlNewDocTextLen(n->doc, X(v), static_cast<int>(v.size()));
    if (t == nullptr) throw std::bad_alloc();
    Link(n, t, nullptr);
  } else {
    // xmlNodeSetContent reads references in an attribute's value, so a bare ampersand must be
    // escaped first. For texts, comments and the like it stores the characters as they are.
    xmlChar* esc = n->type == XML_ATTRIBUTE_NODE ? xmlEncodeSpecialChars(n->doc, X(v)) : nullptr;
    xmlNodeSetContent(n, esc ? esc : X(v));
    xmlFree(esc);
  }
}

std::string Node::xml() const {
  Check();
  return Dump(N(node_));
}

int32_t Node::typedIntValue() const {
  std::string t = Trim(text());
  std::size_t i = 0;
  bool neg = false;
  // A sign alone leaves i at the end and is refused below, as is an empty text.
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
  if (i == t.size()) throw DomError(kTypeMismatch, "not a number: " + t);
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i])))
      throw DomError(kTypeMismatch, "not a number: " + t);
    v = v * 10 + (t[i] - '0');
    // Checked at each digit so that a long run cannot overflow v. One more than INT32_MAX has to
    // pass here for "-2147483648": v reaches 2147483648 and is negated to INT32_MIN. The same
    // digits without the sign fail at the check after the loop. An excess is reported before later
    // characters are read, so "99999999999x" gives kOverflow.
    if (v > static_cast<long long>(INT32_MAX) + 1) throw DomError(kOverflow, "out of range: " + t);
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) throw DomError(kOverflow, "out of range: " + t);
  return static_cast<int32_t>(v);
}

std::optional<std::string> Node::getAttribute(std::string_view name) const {
  Check();
  xmlNodePtr n = N(node_);
  if (n->type != XML_ELEMENT_NODE) return std::nullopt;
  // Namespace declarations are not in this list, as libxml2 keeps them apart from attributes;
  // asking for an xmlns name gives nullopt.
  for (xmlAttrPtr a = n->properties; a; a = a->next) {
    if (Node(tree_, a).nodeName() == name) return Take(xmlNodeGetContent(N(a)));
  }
  return std::nullopt;
}

void Node::setAttribute(std::string_view name, std::string_view value) {
  Check();
  xmlNodePtr n = N(node_);
  if (n->type != XML_ELEMENT_NODE) throw DomError(kEFail, "not an element");
  for (xmlAttrPtr a = n->properties; a; a = a->next) {
    if (Node(tree_, a).nodeName() == name) {
      // The attribute node is kept and only its value changes, so handles to it stay valid.
      Node(tree_, a).setText(value);
      return;
    }
  }
  std::string nm(name);
  // xmlNewProp does not look for an existing attribute, hence the loop above. It stores the name
  // as given, so "p:a" becomes a name with a colon and no namespace. The value is set through
  // setText to get the same escaping as an update.
  xmlAttrPtr a = xmlNewProp(n, X(nm), nullptr);
  if (a == nullptr) throw std::bad_alloc();
  Node(tree_, a).setText(value);
}

bool Node::removeAttribute(std::string_view name) {
  Check();
  xmlNodePtr n = N(node_);
  if (n->type != XML_ELEMENT_NODE) return false;
  for (xmlAttrPtr a = n->properties; a; a = a->next) {
    if (Node(tree_, a).nodeName() == name) {
      // The attribute may still be held by a handle, so it is set aside until the tree goes.
      xmlUnlinkNode(N(a));
      tree_->detached.insert(N(a));
      return true;
    }
  }
  return false;
}

namespace {

// Evaluates an XPath at a node; throws for an expression that does not compile.
std::vector<void*> Select(const std::shared_ptr<detail::Tree>& tree, xmlNodePtr node,
                          std::string_view expr, bool firstOnly) {
  QuietErrors quiet;
  xmlXPathContextPtr ctx = xmlXPathNewContext(node->doc);
  if (ctx == nullptr) throw std::bad_alloc();
  ctx->node = node;
  // Only prefixes set through SelectionNamespaces are known to the expression; those declared in
  // the XML text itself are not.
  if (tree->props)
    for (const auto& [prefix, uri] : tree->props->selectionNs)
      xmlXPathRegisterNs(ctx, X(prefix), X(uri));
  std::string e(expr);
  xmlXPathObjectPtr res = xmlXPathEvalExpression(X(e), ctx);
  xmlXPathFreeContext(ctx);
  if (res == nullptr) throw DomError(kEFail, "XPath expression does not evaluate: " + e);
  std::vector<void*> out;
  // An expression that yields a number, string or boolean, such as count(a), gives an empty list
  // rather than an error.
  if (res->type == XPATH_NODESET && res->nodesetval) {
    for (int i = 0; i < res->nodesetval->nodeNr; ++i) {
      xmlNodePtr n = res->nodesetval->nodeTab[i];
      // Namespace nodes in a result are not tree nodes but copies that are freed with the result,
      // so a handle to one would dangle.
      if (n == nullptr || n->type == XML_NAMESPACE_DECL) continue;
      out.push_back(n);
      // This saves only the copying; the expression has been evaluated in full.
      if (firstOnly) break;
    }
  }
  xmlXPathFreeObject(res);
  return out;
}

}  // namespace

Node Node::selectSingleNode(std::string_view xpath) const {
  Check();
  auto v = Select(tree_, N(node_), xpath, true);
  return v.empty() ? Node() : Node(tree_, v.front());
}

NodeList Node::selectNodes(std::string_view xpath) const {
  Check();
  NodeList l;
  // The list holds bare pointers, which this reference keeps valid; edits made later do not change
  // which nodes it lists.
  l.tree_ = tree_;
  l.nodes_ = Select(tree_, N(node_), xpath, false);
  return l;
}

NodeList Node::getElementsByTagName(std::string_view name) const {
  Check();
  NodeList l;
  l.tree_ = tree_;
  // Iterative walk in document order.
  xmlNodePtr root = N(node_);
  // Goes down first, then right, then climbs until a next sibling exists. Under r with children a
  // and d, where a holds b, the visits are a, b, d; from d it climbs to r and stops. The start
  // node itself is not tested.
  for (xmlNodePtr c = root->children; c && c != root;) {
    if (c->type == XML_ELEMENT_NODE && (name == "*" || Node(tree_, c).nodeName() == name))
      l.nodes_.push_back(c);
    // The children of an entity reference belong to the entity's declaration, and climbing from
    // there would not lead back to root.
    if (c->children && c->type != XML_ENTITY_REF_NODE) {
      c = c->children;
      continue;
    }
    while (c != root && c->next == nullptr) c = c->parent;
    if (c == root) break;
    c = c->next;
  }
  return l;
}

Node Node::parentNode() const {
  Check();
  // An attribute is not a child of its element, so it has no parent here, although libxml2 links
  // the two. The root element's parent is the document node.
  xmlNodePtr p = N(node_)->type == XML_ATTRIBUTE_NODE ? nullptr : N(node_)->parent;
  return p ? Node(tree_, p) : Node();
}

Node Node::firstChild() const {
  Check();
  xmlNodePtr n = N(node_);
  // libxml2 holds an attribute's value in child text nodes; they are hidden because editing them
  // as children is not supported here.
  if (n->type == XML_ATTRIBUTE_NODE) return Node();
  return n->children ? Node(tree_, n->children) : Node();
}

Node Node::lastChild() const {
  Check();
  xmlNodePtr n = N(node_);
  if (n->type == XML_ATTRIBUTE_NODE) return Node();
  return n->last ? Node(tree_, n->last) : Node();
}

Node Node::nextSibling() const {
  Check();
  xmlNodePtr n = N(node_);
  // For an attribute, next would be the element's next attribute, not a sibling.
  return (n->type != XML_ATTRIBUTE_NODE && n->next) ? Node(tree_, n->next) : Node();
}

Node Node::previousSibling() const {
  Check();
  xmlNodePtr n = N(node_);
  return (n->type != XML_ATTRIBUTE_NODE && n->prev) ? Node(tree_, n->prev) : Node();
}

NodeList Node::childNodes() const {
  Check();
  NodeList l;
  l.tree_ = tree_;
  if (N(node_)->type != XML_ATTRIBUTE_NODE)
    for (xmlNodePtr c = N(node_)->children; c; c = c->next) l.nodes_.push_back(c);
  return l;
}

bool Node::hasChildNodes() const { return bool(firstChild()); }

Node Node::insertBefore(const Node& child, const Node& ref) {
  // All checks come before the first change, so an exception leaves both the old and the new place
  // untouched.
  Check();
  child.Check();
  xmlNodePtr p = N(node_), c = N(child.node_), r = N(ref.node_);
  // Handles are compared by tree, not by Document: a node taken before a reload belongs to the
  // former tree and is refused.
  if (child.tree_ != tree_ || (ref && ref.tree_ != tree_))
    throw DomError(kEInvalidArg, "node of another document");
  if (p->type != XML_ELEMENT_NODE && p->type != XML_DOCUMENT_NODE)
    throw DomError(kEFail, "this node takes no children");
  if (c->type == XML_ATTRIBUTE_NODE || c->type == XML_DOCUMENT_NODE)
    throw DomError(kEInvalidArg, "node cannot be a child");
  if (IsAncestorOrSelf(c, p)) throw DomError(kEInvalidArg, "a node cannot hold itself");
  if (r && r->parent != p) throw DomError(kEInvalidArg, "reference is not a child");
  if (p->type == XML_DOCUMENT_NODE && c->type == XML_ELEMENT_NODE && xmlDocGetRootElement(p->doc))
    throw DomError(kEFail, "the document already has a root element");
  // Inserting a node before itself changes nothing; going on would unlink the very node that Link
  // uses as its reference.
  if (c == r) return child;
  // Taken out of its old place first, as Link requires, then out of the detached set, because it
  // will now be freed along with its parent.
  xmlUnlinkNode(c);
  tree_->detached.erase(c);
  Link(p, c, r);
  return child;
}

Node Node::appendChild(const Node& child) { return insertBefore(child, Node()); }

Node Node::replaceChild(const Node& newChild, const Node& oldChild) {
  Check();
  newChild.Check();
  oldChild.Check();
  if (N(oldChild.node_)->parent != N(node_) || N(oldChild.node_)->type == XML_ATTRIBUTE_NODE)
    throw DomError(kEInvalidArg, "not a child");
  // Without this the node would be unlinked as the old child just after taking its own place.
  if (newChild == oldChild) return oldChild;
  if (newChild.tree_ != tree_) throw DomError(kEInvalidArg, "node of another document");
  xmlNodePtr p = N(node_), o = N(oldChild.node_);
  bool rootSwap = p->type == XML_DOCUMENT_NODE && o->type == XML_ELEMENT_NODE;
  // Remembered now because unlinking clears o->next. If the new child is itself that neighbour it
  // is about to move, so the one after it marks the place.
  xmlNodePtr next = o->next;
  if (next == N(newChild.node_)) next = next->next;
  if (rootSwap) {
    // Unlink first so the new element can take the root's place.
    xmlUnlinkNode(o);
    tree_->detached.insert(o);
    try {
      insertBefore(newChild, next ? Node(tree_, next) : Node());
    } catch (...) {
      // insertBefore refused the new child before changing anything, so next still marks the old
      // root's place.
      tree_->detached.erase(o);
      Link(p, o, next);
      throw;
    }
    return oldChild;
  }
  // The new node goes in before the old one comes out, so a refused insert leaves the old child
  // where it was.
  insertBefore(newChild, oldChild);
  xmlUnlinkNode(o);
  tree_->detached.insert(o);
  return oldChild;
}

Node Node::removeChild(const Node& child) {
  Check();
  child.Check();
  xmlNodePtr c = N(child.node_);
  if (c->parent != N(node_) || c->type == XML_ATTRIBUTE_NODE)
    throw DomError(kEInvalidArg, "not a child");
  xmlUnlinkNode(c);
  tree_->detached.insert(c);
  return child;
}

Node NodeList::item(std::size_t index) const {
  return index < nodes_.size() ? Node(tree_, nodes_[index]) : Node();
}

// ---- Document ----

Document Document::Create() {
  InitOnce();
  Document d;
  // The one Props made here follows the document through every later load.
  d.Reset(MakeTree(NewEmptyDoc(), std::make_shared<detail::Props>()));
  return d;
}

void Document::Reset(std::shared_ptr<detail::Tree> tree) {
  tree_ = std::move(tree);
  // The doc pointer doubles as the node, which lets the Node methods work on a document. Dropping
  // the former tree frees it unless some handle still refers to it.
  node_ = tree_->doc;
}

const ParseError& Document::parseError() const {
  Check();
  // The reference points into Props, so the next load changes what it shows; copy it to keep it.
  return tree_->props->parseError;
}

bool Document::Finish(void* parsed, ParseError err, std::string_view source) {
  // A reference of its own, because Reset may destroy the old tree that held the other one.
  auto props = tree_->props;
  xmlDocPtr doc = static_cast<xmlDocPtr>(parsed);
  if (doc == nullptr) {
    props->parseError = std::move(err);
    Reset(MakeTree(NewEmptyDoc(), props));
    return false;
  }
  // Done before any handle exists, so these nodes can be freed outright.
  DropBlankText(reinterpret_cast<xmlNodePtr>(doc), false);
  Reset(MakeTree(doc, props));
  // Has to precede validate(), which cuts the faulty line out of this text. Without schemas the
  // copy would be wasted memory.
  if (props->schemas) tree_->source.assign(source);
  // Cleared first, since validate() writes the error only when it fails.
  props->parseError = ParseError();
  if (props->schemas && !validate()) {
    ParseError keep = props->parseError;
    Reset(MakeTree(NewEmptyDoc(), props));
    props->parseError = keep;
    return false;
  }
  return true;
}

bool Document::loadXML(std::string_view text) {
  Check();
  QuietErrors quiet;
  // The parser takes the length as an int, so a longer text would be cut or turn negative in the
  // cast.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    ParseError e;
    e.errorCode = XML_ERR_INTERNAL_ERROR;
    e.reason = "text too long";
    return Finish(nullptr, e, {});
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) throw std::bad_alloc();
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr,
                                    nullptr, kParseOptions);
  ParseError err;
  if (doc == nullptr || !ctxt->wellFormed) {
    // Must run before the parser context is freed, because the error and its message live in it.
    err = FromXmlError(&ctxt->lastError, text);
    xmlFreeDoc(doc);
    doc = nullptr;
  }
  xmlFreeParserCtxt(ctxt);
  return Finish(doc, err, text);
}

bool Document::load(const std::string& path) {
  Check();
  // Checked before opening, so a pipe, device or directory is not opened and a file over the limit
  // is not read into memory.
  struct stat st {};
  std::ifstream in;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) <= kMaxFileSize)
    in.open(path, std::ios::binary);
  if (!in) {
    ParseError e;
    e.errorCode = XML_IO_LOAD_ERROR;
    e.reason = "cannot read the file " + path;
    return Finish(nullptr, e, {});
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return loadXML(ss.str());
}

Node Document::documentElement() const {
  Check();
  // Comments and processing instructions before the root are skipped.
  xmlNodePtr r = xmlDocGetRootElement(tree_->doc);
  return r ? Node(tree_, r) : Node();
}

Node Document::createElement(std::string_view name) {
  Check();
  std::string nm(name);
  std::string local = nm;
  const std::string* uri = nullptr;
  std::string prefix;
  if (auto colon = nm.find(':'); colon != std::string::npos) {
    prefix = nm.substr(0, colon);
    local = nm.substr(colon + 1);
    // A known prefix splits the name: with p set to "u", "p:a" becomes element a in namespace u.
    // An unknown prefix leaves uri null, and the whole "p:a" is kept as the name, without a
    // namespace.
    auto it = tree_->props->selectionNs.find(prefix);
    if (it != tree_->props->selectionNs.end()) uri = &it->second;
  }
  xmlNodePtr e = xmlNewDocNode(tree_->doc, nullptr, X(uri ? local : nm), nullptr);
  if (e == nullptr) throw std::bad_alloc();
  // The namespace is declared on the element itself, so it does not depend on where the element is
  // inserted.
  if (uri) xmlSetNs(e, xmlNewNs(e, X(*uri), X(prefix)));
  // The tree owns the element from here on, whether or not it is ever inserted.
  tree_->detached.insert(e);
  return Node(tree_, e);
}

Node Document::createTextNode(std::string_view text) {
  Check();
  std::string t(text);
  // The text is taken literally; an ampersand is escaped only when the node is written out.
  xmlNodePtr n = xmlNewDocTextLen(tree_->doc, X(t), static_cast<int>(t.size()));
  if (n == nullptr) throw std::bad_alloc();
  tree_->detached.insert(n);
  return Node(tree_, n);
}

bool Document::setProperty(std::string_view name, std::string_view value) {
  Check();
  if (name == "SelectionLanguage") return value == "XPath";
  if (name != "SelectionNamespaces") return false;
  // Filled on the side, so a value that fails halfway leaves the former prefixes in force.
  std::map<std::string, std::string> ns;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  };
  // For "xmlns:p='u'" i goes to 6, the equals sign is at 7, the prefix is "p", the quote at 8 sets
  // q, and the closing quote at 10 gives "u"; i ends at 11. A default declaration without a prefix
  // is refused. No blank is needed between two declarations.
  for (skip(); i < value.size(); skip()) {
    if (value.substr(i, 6) != "xmlns:") return false;
    i += 6;
    std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return false;
    std::string prefix = Trim(std::string(value.substr(i, eq - i)));
    i = eq + 1;
    skip();
    if (i >= value.size() || (value[i] != '\'' && value[i] != '"')) return false;
    char q = value[i++];
    std::size_t end = value.find(q, i);
    if (end == std::string_view::npos || prefix.empty()) return false;
    // A repeated prefix takes the last namespace given.
    ns[prefix] = std::string(value.substr(i, end - i));
    i = end + 1;
  }
  // Replaces the earlier prefixes instead of adding to them; a blank value clears them all.
  tree_->props->selectionNs = std::move(ns);
  return true;
}

void Document::setSchemas(std::shared_ptr<SchemaCache> schemas) {
  Check();
  // The document already loaded is not checked here. Its source text was not kept if it was loaded
  // without schemas, so a later validate() reports no source line for it.
  tree_->props->schemas = std::move(schemas);
}

std::shared_ptr<SchemaCache> Document::schemas() const {
  Check();
  return tree_->props->schemas;
}

bool Document::validate() {
  Check();
  ParseError err;
  if (!tree_->props->schemas) {
    err.errorCode = XML_SCHEMAV_INTERNAL;
    err.reason = "no schemas are attached";
    tree_->props->parseError = err;
    return false;
  }
  if (!tree_->props->schemas->validate(*this, err)) {
    tree_->props->parseError = err;
    return false;
  }
  return true;
}

// ---- SchemaCache ----

struct SchemaCache::Impl {
  // A compiled schema and the document it was read from, which it may point into.
  struct Entry {
    xmlSchemaPtr schema = nullptr;
    xmlDocPtr doc = nullptr;
    ~Entry() {
      // The schema goes before the document, since it may still refer to it.
      if (schema) xmlSchemaFree(schema);
      xmlFreeDoc(doc);
    }
  };
  std::map<std::string, std::shared_ptr<Entry>> byNs;
};

SchemaCache::SchemaCache() : impl_(std::make_unique<Impl>()) { InitOnce(); }
// Defined here because unique_ptr needs the full Impl type to delete it.
SchemaCache::~SchemaCache() = default;

namespace {
struct ErrorText {
  std::string text;
  long line = 0;
  long col = 0;
  long code = 0;
};
void CollectError(void* ctx, xmlErrorPtr e) {
  auto* t = static_cast<ErrorText*>(ctx);
  // Only the first error is kept; a non-empty text marks that one has been stored.
  if (e == nullptr || !t->text.empty()) return;
  t->text = Trim(e->message ? e->message : "invalid");
  t->line = e->line;
  t->col = e->int2;
  t->code = e->code;
}
}  // namespace

bool SchemaCache::add(const std::string& namespaceURI, const std::string& path) {
  lastError_.clear();
  Document d = Document::Create();
  if (!d.load(path)) {
    lastError_ = "cannot load the schema " + path + ": " + d.parseError().reason;
    return false;
  }
  QuietErrors quiet;
  ErrorText et;
  auto entry = std::make_shared<Impl::Entry>();
  // A full copy, so that the schema can outlive d, whose tree goes when this method returns.
  entry->doc = xmlCopyDoc(d.tree_->doc, 1);
  if (entry->doc == nullptr) throw std::bad_alloc();
  // A document parsed from memory has no URL; the path gives relative includes and imports in the
  // schema a base.
  if (entry->doc->URL == nullptr) entry->doc->URL = xmlStrdup(X(path));
  xmlSchemaParserCtxtPtr pctxt = xmlSchemaNewDocParserCtxt(entry->doc);
  if (pctxt == nullptr) throw std::bad_alloc();
  // The context keeps the address of et, so et must live until the context is freed.
  xmlSchemaSetParserStructuredErrors(pctxt, CollectError, &et);
  entry->schema = xmlSchemaParse(pctxt);
  xmlSchemaFreeParserCtxt(pctxt);
  if (entry->schema == nullptr) {
    lastError_ = et.text.empty() ? "the schema " + path + " does not compile" : et.text;
    return false;
  }
  xmlSchemaPtr schema = entry->schema;
  // A schema without a target namespace compares as an empty text, so it can be added only under
  // an empty name.
  if (Str(schema->targetNamespace) != namespaceURI) {
    lastError_ = "the schema's target namespace \"" + Str(schema->targetNamespace) +
                 "\" is not \"" + namespaceURI + "\"";
    return false;
  }
  // Replaces a schema already held for this namespace. Every failure returns earlier and leaves
  // the old one in place.
  impl_->byNs[namespaceURI] = entry;
  return true;
}

bool SchemaCache::contains(const std::string& namespaceURI) const {
  return impl_->byNs.count(namespaceURI) != 0;
}

void SchemaCache::remove(const std::string& namespaceURI) { impl_->byNs.erase(namespaceURI); }

std::size_t SchemaCache::length() const { return impl_->byNs.size(); }

std::vector<std::string> SchemaCache::namespaces() const {
  std::vector<std::string> out;
  // The names come out sorted, as the map keeps them.
  for (const auto& [ns, e] : impl_->byNs) out.push_back(ns);
  return out;
}

namespace {

// The schema library keeps the white space around a value of the bounded integer types (int,
// unsignedInt ...) and refuses it, where a schema collapses it ("3\n" is 3). While an element is
// validated, the text of each element of simple content that is an integer with white space
// around it is the integer alone; the text is put back afterwards.
class CollapsedIntegers {
 public:
  // Changes the tree in place for as long as the object lives, although validation takes the
  // document as const; the tree must not be read or edited elsewhere meanwhile.
  explicit CollapsedIntegers(xmlNodePtr top) { Walk(top); }
  ~CollapsedIntegers() {
    for (auto& [node, text] : saved_) xmlNodeSetContent(node, reinterpret_cast<const xmlChar*>(text.c_str()));
  }
  CollapsedIntegers(const CollapsedIntegers&) = delete;
  CollapsedIntegers& operator=(const CollapsedIntegers&) = delete;

 private:
  static bool IsInteger(const std::string& t) {
    // A sign is skipped only when something follows it, so "+" alone fails the digit test.
    size_t i = t.size() > 1 && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return false;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
    }
    return true;
  }
  void Walk(xmlNodePtr e) {
    for (xmlNodePtr c = e->children; c != nullptr; c = c->next) {
      if (c->type == XML_ELEMENT_NODE) Walk(c);
    }
    // Only an element whose single child is a text node qualifies; child elements, comments or
    // CDATA beside the text rule it out.
    if (e->type != XML_ELEMENT_NODE || e->children == nullptr || e->children != e->last ||
        e->children->type != XML_TEXT_NODE || e->children->content == nullptr)
      return;
    const std::string text = Str(e->children->content);
    const size_t first = text.find_first_not_of(" \t\r\n"), last = text.find_last_not_of(" \t\r\n");
    // Skips blank texts and those with nothing to trim. For "3\n" first and last are both 0 and
    // the size is 2, so it goes on with the value "3".
    if (first == std::string::npos || (first == 0 && last + 1 == text.size())) return;
    const std::string value = text.substr(first, last + 1 - first);
    if (!IsInteger(value)) return;
    // Saved before the change, so a failed allocation here leaves this text as it was.
    saved_.emplace_back(e->children, text);
    xmlNodeSetContent(e->children, reinterpret_cast<const xmlChar*>(value.c_str()));
  }
  std::vector<std::pair<xmlNodePtr, std::string>> saved_;
};

}  // namespace

bool SchemaCache::validate(const Document& doc, ParseError& err) const {
  doc.Check();
  QuietErrors quiet;
  // An empty document has no root, so the loop does not run and the answer is true.
  xmlNodePtr root = xmlDocGetRootElement(doc.tree_->doc);
  // Walk the elements; validate the outermost element of each cached namespace.
  for (xmlNodePtr c = root; c != nullptr;) {
    bool descend = true;
    // Elements without a namespace are passed over, but the walk still goes into them.
    if (c->type == XML_ELEMENT_NODE && c->ns && c->ns->href) {
      auto it = impl_->byNs.find(Str(c->ns->href));
      bool parentSame = c->parent && c->parent->type == XML_ELEMENT_NODE && c->parent->ns &&
                        xmlStrEqual(c->parent->ns->href, c->ns->href);
      if (it != impl_->byNs.end() && !parentSame) {
        xmlSchemaValidCtxtPtr v = xmlSchemaNewValidCtxt(it->second->schema);
        if (v == nullptr) throw std::bad_alloc();
        ErrorText et;
        xmlSchemaSetValidStructuredErrors(v, CollectError, &et);
        int rc = 0;
        {
          // The block ends right after validation, so the original texts are back before anything
          // else reads the tree.
          CollapsedIntegers collapsed(c);
          rc = xmlSchemaValidateOneElement(v, c);
        }
        xmlSchemaFreeValidCtxt(v);
        // A positive result is a validation error and a negative one an internal failure; both
        // count as invalid.
        if (rc != 0) {
          err.errorCode = et.code ? et.code : static_cast<long>(XML_SCHEMAV_INTERNAL);
          err.reason = et.text.empty() ? "the document is not valid" : et.text;
          // Falls back to the line of the validated element when the error names none.
          err.line = et.line ? et.line : xmlGetLineNo(c);
          err.linepos = et.col;
          err.srcText = LineOf(doc.tree_->source, err.line);
          return false;
        }
        // The subtree went to the schema as a whole, so the walk carries on past it.
        descend = false;
      }
    }
    if (descend && c->type == XML_ELEMENT_NODE && c->children) {
      c = c->children;
      continue;
    }
    while (c != root && c->next == nullptr) c = c->parent;
    if (c == root) break;
    c = c->next;
  }
  return true;
}

}  // namespace xml
