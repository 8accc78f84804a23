#include "protocol/Protocol.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "platform/Cp1251.h"
#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/IntegerText.h"
#include "platform/Regional.h"

namespace {

[[noreturn]] void RaiseIndexError(std::int32_t index) {
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

template <class T>
const T& ItemAt(const std::vector<std::unique_ptr<T>>& list, std::int32_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) RaiseIndexError(index);
    return *list[static_cast<std::size_t>(index)];
}

[[noreturn]] void RaiseNullConversion(const char* type) {
    throw EVariantError(std::string("Could not convert variant of type (Null) into type (") + type + ")");
}

// --- Reading the file -------------------------------------------------------

// Reads the whole file. A FIFO or a device by that name is refused instead of
// hanging the start-up, and a file too large for the parser is refused from
// its size, before it is read.
std::string ReadDescription(const std::string& fileName) {
    std::string content;
    if (int error = platform::ReadWholeFile(fileName, TProtocol::MaxFileSize, content))
        throw EXmlError(cp1251::FromLocaleCharset(fileName) + ": " +
                        platform::FileErrorText(error, TProtocol::MaxFileSize));
    return content;
}

// --- Parsing ------------------------------------------------------------------

// The document as a light tree of our own, built from libxml2's SAX2 events:
// libxml2 does the reading (encodings, well-formedness, CDATA, character and
// entity references), and the tree keeps only what the description needs.
// Nodes live in one vector and link by index, so building and freeing a
// large description costs few allocations.
enum class XKind : std::uint8_t { Element, Text, CData, Other };

// A piece of the tree's text pool.
struct XSpan {
    std::uint32_t Offset = 0, Size = 0;
};

struct XAttr {
    XSpan Name;
    XSpan Value;
    bool Qualified;
};

struct XNode {
    explicit XNode(XKind kind) : Kind(kind) {}
    XKind Kind;
    bool Prefixed = false;
    XSpan Name;     // of an element
    XSpan Content;  // of text, character data and comments, as UTF-8
    std::int32_t FirstAttr = 0, AttrCount = 0;
    std::int32_t FirstChild = -1, LastChild = -1, Next = -1, Prev = -1;
};

struct XTree {
    std::vector<XNode> Nodes;
    std::vector<XAttr> Attrs;
    std::string Pool;  // every name, value and text, one after another
    std::int32_t Root = -1;

    std::string_view View(XSpan span) const { return std::string_view(Pool).substr(span.Offset, span.Size); }
};

bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class TreeBuilder {
public:
    TreeBuilder(xmlParserCtxt* ctxt, XTree& tree) : Ctxt(ctxt), Tree(tree) {}

    static void Install(xmlSAXHandler& sax) {
        sax.startElementNs = StartElement;
        sax.endElementNs = EndElement;
        sax.characters = Characters;
        sax.ignorableWhitespace = Characters;
        sax.cdataBlock = CData;
        sax.comment = Comment;
        sax.processingInstruction = Instruction;
        sax.reference = Reference;
        sax.serror = Error;
        sax.error = nullptr;
        sax.warning = nullptr;
        sax.fatalError = nullptr;
    }

    std::string ErrorText;
    int ErrorLine = 0;
    bool Stopped = false;

private:
    // No exception may cross libxml2's C frames: a failure inside a callback
    // stops the parser and is reported once the parse returns.
    template <class F>
    static void Guarded(void* ctx, F&& f) noexcept {
        TreeBuilder* self = Of(ctx);
        if (!self || self->Stopped) return;
        try {
            f(*self);
        } catch (const std::exception& e) {
            self->Stop(e.what());
        } catch (...) {
            self->Stop("unexpected failure");
        }
    }

    void Stop(const char* why) noexcept {
        Stopped = true;
        try {
            ErrorText = why;
        } catch (...) {
        }
        ErrorLine = xmlSAX2GetLineNumber(Ctxt);
        xmlStopParser(Ctxt);
    }

    // Events from a nested parse (libxml2 reads an internal entity's text once
    // on its own context) are not part of the document's own content.
    static TreeBuilder* Of(void* ctx) {
        auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
        auto* self = ctxt ? static_cast<TreeBuilder*>(ctxt->_private) : nullptr;
        return self && self->Ctxt == ctxt ? self : nullptr;
    }

    XNode& At(std::int32_t index) { return Tree.Nodes[static_cast<std::size_t>(index)]; }

    XSpan Store(const char* text, std::size_t size) {
        if (Tree.Pool.size() + size > UINT32_MAX) throw std::length_error("the document is too large");
        XSpan span{static_cast<std::uint32_t>(Tree.Pool.size()), static_cast<std::uint32_t>(size)};
        Tree.Pool.append(text, size);
        return span;
    }
    XSpan Store(const xmlChar* text) {
        const char* t = reinterpret_cast<const char*>(text);
        return Store(t, std::strlen(t));
    }

    // Whitespace-only text between elements carries no meaning: when such a
    // text ends (another node follows or its element closes) it is taken
    // back. It is always the newest node and the newest text of the pool.
    void DropBlankLastChild() {
        if (Open.empty()) return;
        XNode& parent = At(Open.back());
        const std::int32_t last = parent.LastChild;
        if (last < 0 || At(last).Kind != XKind::Text) return;
        std::string_view text = Tree.View(At(last).Content);
        if (!std::all_of(text.begin(), text.end(), IsXmlBlank)) return;
        const std::int32_t prev = At(last).Prev;
        Tree.Pool.resize(At(last).Content.Offset);
        Tree.Nodes.pop_back();
        if (prev < 0) parent.FirstChild = -1;
        else At(prev).Next = -1;
        parent.LastChild = prev;
    }

    std::int32_t Append(XKind kind) {
        DropBlankLastChild();
        const std::int32_t parent = Open.empty() ? -1 : Open.back();
        if (parent < 0 && kind != XKind::Element) return -1;  // outside the document element
        const auto index = static_cast<std::int32_t>(Tree.Nodes.size());
        Tree.Nodes.emplace_back(kind);
        if (parent < 0) {
            Tree.Root = index;
        } else {
            XNode& p = At(parent);
            if (p.LastChild < 0) p.FirstChild = index;
            else At(p.LastChild).Next = index;
            At(index).Prev = p.LastChild;
            p.LastChild = index;
        }
        return index;
    }

    // Adjacent pieces of one text join into one node, as in libxml2's own
    // tree; the piece before is always at the end of the pool.
    void AddText(XKind kind, const xmlChar* text, int len) {
        const char* t = reinterpret_cast<const char*>(text);
        const auto size = static_cast<std::size_t>(len);
        if (!Open.empty()) {
            const std::int32_t last = At(Open.back()).LastChild;
            if (last >= 0 && At(last).Kind == kind &&
                At(last).Content.Offset + At(last).Content.Size == Tree.Pool.size()) {
                if (Tree.Pool.size() + size > UINT32_MAX) throw std::length_error("the document is too large");
                Tree.Pool.append(t, size);
                At(last).Content.Size += static_cast<std::uint32_t>(size);
                return;
            }
        }
        std::int32_t index = Append(kind);
        if (index >= 0) At(index).Content = Store(t, size);
    }

    // An attribute value with references in it is resolved the way libxml2's
    // own tree resolves it; a plain value is taken as it is.
    XSpan AttributeValue(const xmlChar* value, const xmlChar* end) {
        const auto len = static_cast<std::size_t>(end - value);
        if (std::memchr(value, '&', len) == nullptr) return Store(reinterpret_cast<const char*>(value), len);
        xmlNode* list = xmlStringLenGetNodeList(Ctxt->myDoc, value, static_cast<int>(len));
        xmlChar* text = xmlNodeListGetString(Ctxt->myDoc, list, 1);
        XSpan span = text ? Store(text) : Store("", 0);
        xmlFree(text);
        xmlFreeNodeList(list);
        return span;
    }

    static void StartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*, int,
                             const xmlChar**, int attributeCount, int, const xmlChar** attributes) {
        Guarded(ctx, [&](TreeBuilder& self) {
            const std::int32_t index = self.Append(XKind::Element);
            const XSpan name = self.Store(localname);
            XNode& node = self.At(index);
            node.Name = name;
            node.Prefixed = prefix != nullptr;
            node.FirstAttr = static_cast<std::int32_t>(self.Tree.Attrs.size());
            node.AttrCount = attributeCount;
            for (int i = 0; i < attributeCount; ++i) {
                const xmlChar** a = attributes + 5 * i;  // localname, prefix, URI, value, end
                const XSpan attrName = self.Store(a[0]);
                const XSpan attrValue = self.AttributeValue(a[3], a[4]);
                self.Tree.Attrs.push_back(XAttr{attrName, attrValue, a[1] != nullptr});
            }
            self.Open.push_back(index);
        });
    }

    static void EndElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
        Guarded(ctx, [](TreeBuilder& self) {
            if (self.Open.empty()) return;
            self.DropBlankLastChild();
            self.Open.pop_back();
        });
    }

    static void Characters(void* ctx, const xmlChar* text, int len) {
        Guarded(ctx, [&](TreeBuilder& self) { self.AddText(XKind::Text, text, len); });
    }

    static void CData(void* ctx, const xmlChar* text, int len) {
        Guarded(ctx, [&](TreeBuilder& self) { self.AddText(XKind::CData, text, len); });
    }

    static void Comment(void* ctx, const xmlChar* text) {
        Guarded(ctx, [&](TreeBuilder& self) {
            const std::int32_t index = self.Append(XKind::Other);
            if (index >= 0) self.At(index).Content = self.Store(text);
        });
    }

    static void Instruction(void* ctx, const xmlChar*, const xmlChar*) {
        Guarded(ctx, [](TreeBuilder& self) { self.Append(XKind::Other); });
    }

    // An entity reference left in the content: a node that is neither text nor
    // an element, as in libxml2's own tree.
    static void Reference(void* ctx, const xmlChar*) {
        Guarded(ctx, [](TreeBuilder& self) { self.Append(XKind::Other); });
    }

    // Errors of nested parses count too: they fail the document.
    static void Error(void* ctx, xmlErrorPtr error) noexcept {
        auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
        auto* self = ctxt ? static_cast<TreeBuilder*>(ctxt->_private) : nullptr;
        if (!self || error == nullptr || error->level < XML_ERR_ERROR || !self->ErrorText.empty()) return;
        try {
            self->ErrorText = error->message ? error->message : "unknown XML error";
            while (!self->ErrorText.empty() && (self->ErrorText.back() == '\n' || self->ErrorText.back() == ' '))
                self->ErrorText.pop_back();
        } catch (...) {
        }
        self->ErrorLine = error->line;
    }

    xmlParserCtxt* Ctxt;
    XTree& Tree;
    std::vector<std::int32_t> Open;
};

// The description never refers to another file: every external DTD, entity
// or other resource the document names is refused unread.
xmlParserInputPtr RefuseExternalEntity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

// Errors that reach libxml2's global channel are dropped, never printed.
void IgnoreError(void*, xmlErrorPtr) {}

XTree ParseDocument(const std::string& fileName, const std::string& content) {
    xmlInitParser();
    xmlSetExternalEntityLoader(RefuseExternalEntity);
    xmlSetStructuredErrorFunc(nullptr, IgnoreError);
    struct RestoreErrors {
        ~RestoreErrors() { xmlSetStructuredErrorFunc(nullptr, nullptr); }
    } restore;

    const std::string where = cp1251::FromLocaleCharset(fileName);
    if (content.size() > static_cast<std::size_t>(INT32_MAX)) throw EXmlError(where + ": the file is too large");
    xmlParserCtxt* ctxt = xmlCreateMemoryParserCtxt(content.data(), static_cast<int>(content.size()));
    if (ctxt == nullptr) throw EXmlError(where + ": the document is empty or cannot be parsed");
    struct FreeContext {
        xmlParserCtxt* Ctxt;
        ~FreeContext() {
            if (Ctxt->myDoc) xmlFreeDoc(Ctxt->myDoc);
            Ctxt->myDoc = nullptr;
            xmlFreeParserCtxt(Ctxt);
        }
    } freeContext{ctxt};

    // The SAX2 defaults keep the document's DTD and entity declarations; the
    // content goes to our tree. The handler block belongs to the context.
    auto* sax = static_cast<xmlSAXHandler*>(xmlMalloc(sizeof(xmlSAXHandler)));
    if (sax == nullptr) throw EXmlError(where + ": out of memory");
    xmlSAXVersion(sax, 2);
    TreeBuilder::Install(*sax);
    if (ctxt->sax) xmlFree(ctxt->sax);
    ctxt->sax = sax;

    // No network, no entity substitution, no DTD loading, no messages printed.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_BIG_LINES);

    XTree tree;
    tree.Nodes.reserve(content.size() / 32 + 16);
    tree.Pool.reserve(content.size() / 2 + 16);
    TreeBuilder builder(ctxt, tree);
    ctxt->_private = &builder;
    xmlParseDocument(ctxt);
    ctxt->_private = nullptr;

    if (builder.Stopped || !ctxt->wellFormed || tree.Root < 0) {
        std::string message = builder.ErrorText.empty() ? "the document is not well-formed" : builder.ErrorText;
        std::string place = where;
        if (builder.ErrorLine > 0) place += " (line " + std::to_string(builder.ErrorLine) + ")";
        throw EXmlError(place + ": " + cp1251::FromUtf8(message));
    }
    return tree;
}

// --- Reading the model ----------------------------------------------------------

class ModelReader {
public:
    explicit ModelReader(const XTree& tree) : Tree(tree) {}

    const XNode& Node(std::int32_t index) const { return Tree.Nodes[static_cast<std::size_t>(index)]; }

    // The first child element with that name, in document order, or -1.
    // Names are compared exactly as written; a prefixed name is another name.
    std::int32_t FindChild(std::int32_t index, const char* name) const {
        const XNode& node = Node(index);
        if (node.Kind != XKind::Element) return -1;
        for (std::int32_t child = node.FirstChild; child >= 0; child = Node(child).Next) {
            const XNode& c = Node(child);
            if (c.Kind == XKind::Element && !c.Prefixed && Tree.View(c.Name) == name) return child;
        }
        return -1;
    }

    // The text of a node: for an element the content of its only child when
    // that is text or character data, the empty text when it has no content;
    // anything else fails. Other nodes give their own content.
    std::string Text(std::int32_t index) const {
        const XNode& node = Node(index);
        if (node.Kind != XKind::Element) return cp1251::FromUtf8(Tree.View(node.Content));
        if (node.FirstChild < 0) return {};
        const XNode& only = Node(node.FirstChild);
        if (only.Next >= 0 || (only.Kind != XKind::Text && only.Kind != XKind::CData))
            throw EXmlError("Element does not contain a single text node");
        return cp1251::FromUtf8(Tree.View(only.Content));
    }

    // An attribute without a namespace prefix, or nullptr.
    std::string AttributeText(const XAttr& attr) const { return cp1251::FromUtf8(Tree.View(attr.Value)); }

    const XAttr* Attribute(std::int32_t index, const char* name) const {
        const XNode& node = Node(index);
        if (node.Kind != XKind::Element) return nullptr;
        for (std::int32_t i = 0; i < node.AttrCount; ++i) {
            const XAttr& a = Tree.Attrs[static_cast<std::size_t>(node.FirstAttr + i)];
            if (!a.Qualified && Tree.View(a.Name) == name) return &a;
        }
        return nullptr;
    }

    template <class F>
    void ForEachChild(std::int32_t index, F&& f) const {
        for (std::int32_t child = Node(index).FirstChild; child >= 0; child = Node(child).Next) f(child);
    }

private:
    const XTree& Tree;
};

// Integers of the file: the integer text syntax with blanks (spaces, tabs,
// line breaks) allowed around the number.
std::int32_t IntegerOf(const std::string& text) {
    std::size_t first = 0, last = text.size();
    while (first < last && IsXmlBlank(text[first])) ++first;
    while (last > first && IsXmlBlank(text[last - 1])) --last;
    std::optional<std::int32_t> value = ParseIntegerText(std::string_view(text).substr(first, last - first), true);
    if (!value) throw EConvertError("'" + text + "' is not a valid integer value");
    return *value;
}

std::unique_ptr<TCommandParam> BuildParam(const ModelReader& r, std::int32_t node) {
    std::string caption = r.Text(node);
    const XAttr* format = r.Attribute(node, "format");
    if (format == nullptr) RaiseNullConversion("String");
    TParamFormat paramFormat = ParamFormatFromName(r.AttributeText(*format));
    const XAttr* length = r.Attribute(node, "length");
    std::int32_t paramLength = length ? IntegerOf(r.AttributeText(*length)) : 0;
    return std::make_unique<TCommandParam>(std::move(caption), paramFormat, paramLength);
}

std::unique_ptr<TCommand> BuildCommand(const ModelReader& r, std::int32_t node) {
    const std::int32_t idNode = r.FindChild(node, "id");
    std::string idText = idNode >= 0 ? r.Text(idNode) : std::string();
    if (idText.empty()) RaiseNullConversion("Integer");
    std::int32_t id = IntegerOf(idText);

    const std::int32_t descNode = r.FindChild(node, "desc");
    std::string description = descNode >= 0 ? r.Text(descNode) : std::string();
    if (description.empty()) RaiseNullConversion("String");

    auto command = std::make_unique<TCommand>(id, std::move(description));
    if (std::int32_t indata = r.FindChild(node, "indata"); indata >= 0)
        r.ForEachChild(indata, [&](std::int32_t child) { command->AddInParam(BuildParam(r, child)); });
    if (std::int32_t outdata = r.FindChild(node, "outdata"); outdata >= 0)
        r.ForEachChild(outdata, [&](std::int32_t child) { command->AddOutParam(BuildParam(r, child)); });
    return command;
}

std::unique_ptr<TStatus> BuildStatus(const ModelReader& r, std::int32_t node) {
    const XAttr* id = r.Attribute(node, "id");
    if (id == nullptr) RaiseNullConversion("Integer");
    std::int32_t statusId = IntegerOf(r.AttributeText(*id));
    return std::make_unique<TStatus>(statusId, r.Text(node));
}

}  // namespace

TParamFormat ParamFormatFromName(std::string_view name) {
    if (regional::SameText(name, "byte")) return pfByte;
    if (regional::SameText(name, "bin")) return pfBin;
    if (regional::SameText(name, "float")) return pfFloat;
    if (regional::SameText(name, "text")) return pfText;
    if (regional::SameText(name, "date")) return pfDate;
    return pfByte;
}

const TCommandParam& TCommand::InParams(std::int32_t index) const { return ItemAt(FInParams, index); }
const TCommandParam& TCommand::OutParams(std::int32_t index) const { return ItemAt(FOutParams, index); }

TProtocol::TProtocol(const std::string& fileName) {
    const XTree tree = ParseDocument(fileName, ReadDescription(fileName));
    const ModelReader r(tree);
    if (std::int32_t commands = r.FindChild(tree.Root, "commands"); commands >= 0)
        r.ForEachChild(commands, [&](std::int32_t child) { FCommands.push_back(BuildCommand(r, child)); });
    if (std::int32_t statuses = r.FindChild(tree.Root, "statuses"); statuses >= 0)
        r.ForEachChild(statuses, [&](std::int32_t child) { FStatuses.push_back(BuildStatus(r, child)); });
}

const TCommand& TProtocol::Commands(std::int32_t index) const { return ItemAt(FCommands, index); }
const TStatus& TProtocol::Statuses(std::int32_t index) const { return ItemAt(FStatuses, index); }

const TCommand* TProtocol::FindCommand(std::int32_t id) const {
    for (const auto& command : FCommands)
        if (command->Id() == id) return command.get();
    return nullptr;
}

const TStatus* TProtocol::FindStatus(std::int32_t id) const {
    for (const auto& status : FStatuses)
        if (status->Id() == id) return status.get();
    return nullptr;
}
