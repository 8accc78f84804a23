#include "protocol/Protocol.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "platform/Cp1251.h"
#include "platform/Exception.h"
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

std::string SystemErrorText(int error) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not live in buf.
    return strerror_r(error, buf, sizeof buf);
}

[[noreturn]] void RaiseFileError(const std::string& fileName, int error) {
    throw EXmlError(cp1251::FromUtf8(fileName) + ": " + SystemErrorText(error));
}

// Reads the whole file. It is opened without blocking, so a FIFO or a device
// by that name is refused instead of hanging the start-up.
std::string ReadWholeFile(const std::string& fileName) {
    int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) RaiseFileError(fileName, errno);
    struct Closer {
        int Fd;
        ~Closer() { ::close(Fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) RaiseFileError(fileName, errno);
    if (!S_ISREG(st.st_mode)) throw EXmlError(cp1251::FromUtf8(fileName) + ": not a regular file");
    std::string content;
    content.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseFileError(fileName, errno);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

// --- Parsing ------------------------------------------------------------------

// The description never refers to another file: every external DTD, entity
// or other resource the document names is refused unread.
xmlParserInputPtr RefuseExternalEntity(const char* url, const char*, xmlParserCtxtPtr ctxt) {
    (void)url;
    (void)ctxt;
    return nullptr;
}

// Collects the first error libxml2 reports instead of letting it print.
struct ErrorCollector {
    std::string Text;
    int Line = 0;

    static void Handle(void* self, xmlErrorPtr error) {
        auto* collector = static_cast<ErrorCollector*>(self);
        if (error == nullptr || error->level < XML_ERR_ERROR || !collector->Text.empty()) return;
        collector->Text = error->message ? error->message : "unknown XML error";
        while (!collector->Text.empty() && (collector->Text.back() == '\n' || collector->Text.back() == ' '))
            collector->Text.pop_back();
        collector->Line = error->line;
    }
};

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

struct CtxtFree {
    void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

DocPtr ParseDocument(const std::string& fileName, const std::string& content) {
    xmlInitParser();
    xmlSetExternalEntityLoader(RefuseExternalEntity);

    ErrorCollector errors;
    xmlSetStructuredErrorFunc(&errors, ErrorCollector::Handle);
    struct RestoreErrors {
        ~RestoreErrors() { xmlSetStructuredErrorFunc(nullptr, nullptr); }
    } restore;

    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt) throw EXmlError("Out of memory while parsing " + cp1251::FromUtf8(fileName));
    // No network, no entity substitution, no DTD loading, no messages printed.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_BIG_LINES;
    if (content.size() > static_cast<std::size_t>(INT32_MAX))
        throw EXmlError(cp1251::FromUtf8(fileName) + ": the file is too large");
    DocPtr doc(xmlCtxtReadMemory(ctxt.get(), content.data(), static_cast<int>(content.size()),
                                 fileName.c_str(), nullptr, options));
    if (!doc || !ctxt->wellFormed) {
        std::string message = errors.Text;
        int line = errors.Line;
        if (message.empty()) {
            const xmlError* last = xmlCtxtGetLastError(ctxt.get());
            if (last && last->message) {
                message = last->message;
                while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
                line = last->line;
            } else {
                message = "the document is not well-formed";
            }
        }
        std::string where = cp1251::FromUtf8(fileName);
        if (line > 0) where += " (line " + std::to_string(line) + ")";
        throw EXmlError(where + ": " + cp1251::FromUtf8(message));
    }
    return doc;
}

bool IsXmlBlank(xmlChar c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsBlankText(const xmlNode* node) {
    if (node->type != XML_TEXT_NODE) return false;
    for (const xmlChar* p = node->content; p && *p; ++p)
        if (!IsXmlBlank(*p)) return false;
    return true;
}

// Whitespace-only text between elements carries no meaning: it is removed
// before the model is built, so "every child node" means the real items.
void DropBlankText(xmlNode* parent) {
    xmlNode* child = parent->children;
    while (child) {
        xmlNode* next = child->next;
        if (IsBlankText(child)) {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        } else if (child->type == XML_ELEMENT_NODE) {
            DropBlankText(child);
        }
        child = next;
    }
}

// --- Reading the model ----------------------------------------------------------

// Element names are compared exactly, as written (prefix included).
bool HasName(const xmlNode* node, const char* name) {
    if (node->type != XML_ELEMENT_NODE) return false;
    if (node->ns && node->ns->prefix) return false;
    return std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The first child element with that name, in document order.
const xmlNode* FindChild(const xmlNode* node, const char* name) {
    if (node->type != XML_ELEMENT_NODE) return nullptr;
    for (const xmlNode* child = node->children; child; child = child->next)
        if (HasName(child, name)) return child;
    return nullptr;
}

// The text of a node: for an element the content of its only child when that
// is text or character data, the empty text when it has no content; anything
// else fails. Other nodes give their own content.
std::string NodeText(const xmlNode* node) {
    const xmlChar* content = nullptr;
    if (node->type == XML_ELEMENT_NODE) {
        const xmlNode* child = node->children;
        if (child == nullptr) return {};
        if (child->next != nullptr || (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE))
            throw EXmlError("Element does not contain a single text node");
        content = child->content;
    } else {
        content = node->content;
    }
    return content ? cp1251::FromUtf8(reinterpret_cast<const char*>(content)) : std::string();
}

// An attribute without a namespace, or nullptr.
const xmlAttr* FindAttribute(const xmlNode* node, const char* name) {
    if (node->type != XML_ELEMENT_NODE) return nullptr;
    for (const xmlAttr* attr = node->properties; attr; attr = attr->next)
        if (attr->ns == nullptr && std::strcmp(reinterpret_cast<const char*>(attr->name), name) == 0) return attr;
    return nullptr;
}

std::string AttributeText(const xmlAttr* attr) {
    xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(attr));
    std::string text = value ? cp1251::FromUtf8(reinterpret_cast<const char*>(value)) : std::string();
    xmlFree(value);
    return text;
}

// Integers of the file: the integer text syntax with blanks (spaces, tabs,
// line breaks) allowed around the number.
std::int32_t IntegerOf(const std::string& text) {
    std::size_t first = 0, last = text.size();
    while (first < last && IsXmlBlank(static_cast<xmlChar>(text[first]))) ++first;
    while (last > first && IsXmlBlank(static_cast<xmlChar>(text[last - 1]))) --last;
    std::optional<std::int32_t> value = ParseIntegerText(std::string_view(text).substr(first, last - first), true);
    if (!value) throw EConvertError("'" + text + "' is not a valid integer value");
    return *value;
}

std::unique_ptr<TCommandParam> BuildParam(const xmlNode* node) {
    std::string caption = NodeText(node);
    const xmlAttr* format = FindAttribute(node, "format");
    if (format == nullptr) RaiseNullConversion("String");
    TParamFormat paramFormat = ParamFormatFromName(AttributeText(format));
    const xmlAttr* length = FindAttribute(node, "length");
    std::int32_t paramLength = length ? IntegerOf(AttributeText(length)) : 0;
    return std::make_unique<TCommandParam>(std::move(caption), paramFormat, paramLength);
}

std::unique_ptr<TCommand> BuildCommand(const xmlNode* node) {
    const xmlNode* idNode = FindChild(node, "id");
    std::string idText = idNode ? NodeText(idNode) : std::string();
    if (idText.empty()) RaiseNullConversion("Integer");
    std::int32_t id = IntegerOf(idText);

    const xmlNode* descNode = FindChild(node, "desc");
    std::string description = descNode ? NodeText(descNode) : std::string();
    if (description.empty()) RaiseNullConversion("String");

    auto command = std::make_unique<TCommand>(id, std::move(description));
    if (const xmlNode* indata = FindChild(node, "indata"))
        for (const xmlNode* child = indata->children; child; child = child->next)
            command->AddInParam(BuildParam(child));
    if (const xmlNode* outdata = FindChild(node, "outdata"))
        for (const xmlNode* child = outdata->children; child; child = child->next)
            command->AddOutParam(BuildParam(child));
    return command;
}

std::unique_ptr<TStatus> BuildStatus(const xmlNode* node) {
    const xmlAttr* id = FindAttribute(node, "id");
    if (id == nullptr) RaiseNullConversion("Integer");
    std::int32_t statusId = IntegerOf(AttributeText(id));
    return std::make_unique<TStatus>(statusId, NodeText(node));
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
    DocPtr doc = ParseDocument(fileName, ReadWholeFile(fileName));
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) throw EXmlError(cp1251::FromUtf8(fileName) + ": the document has no root element");
    DropBlankText(root);

    if (const xmlNode* commands = FindChild(root, "commands"))
        for (const xmlNode* child = commands->children; child; child = child->next)
            FCommands.push_back(BuildCommand(child));
    if (const xmlNode* statuses = FindChild(root, "statuses"))
        for (const xmlNode* child = statuses->children; child; child = child->next)
            FStatuses.push_back(BuildStatus(child));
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
