// The shipped Protocol.xml and hart-sim must agree: every command the file
// describes is answered, its request as described is accepted, and the reply
// carries exactly the data bytes the file lays out.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>

#include "SimMaster.h"

namespace {

using namespace simtest;

struct TDescribed {
    int Id = 0;
    std::size_t InBytes = 0, OutBytes = 0;
};

std::string Attribute(xmlNode* node, const char* name) {
    xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

xmlNode* Child(xmlNode* parent, const char* name) {
    for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0) return n;
    return nullptr;
}

// Bytes on the wire of a parameter list, by the five formats' sizes.
std::size_t WireBytes(xmlNode* list) {
    std::size_t total = 0;
    for (xmlNode* p = list ? list->children : nullptr; p; p = p->next) {
        if (p->type != XML_ELEMENT_NODE) continue;
        const std::string format = Attribute(p, "format");
        const std::string length = Attribute(p, "length");
        if (format == "byte") total += 1;
        else if (format == "float") total += 4;
        else if (format == "date") total += 3;
        else total += length.empty() ? 0 : std::stoul(length, nullptr, 0);
    }
    return total;
}

std::vector<TDescribed> LoadCommands() {
    std::vector<TDescribed> out;
    xmlDoc* doc = xmlReadFile(HARTCON_SOURCE_DIR "/Protocol.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    if (!doc) return out;
    for (xmlNode* c = Child(Child(xmlDocGetRootElement(doc), "commands"), "command"); c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        xmlChar* id = xmlNodeGetContent(Child(c, "id"));
        out.push_back({std::stoi(reinterpret_cast<const char*>(id)), WireBytes(Child(c, "indata")),
                       WireBytes(Child(c, "outdata"))});
        xmlFree(id);
    }
    xmlFreeDoc(doc);
    return out;
}

TEST(SimProtocolFile, EveryDescribedCommandIsAnsweredWithTheDescribedLayout) {
    const auto commands = LoadCommands();
    ASSERT_GE(commands.size(), 19u);
    // Request data that the default device accepts, where zeros would not do.
    const std::map<int, Bytes> requestData = {
        {6, {0, 1}},                                     // the loop current stays live
        {11, Hex("41 4B 71 C3 18 20")},                  // the default tag, PT-101
        {18, Join({Bytes(18, 0x82), Hex("18 0C 7D")})},  // a date that exists
    };
    TSim sim(Fast({"--device", "drift=0"}));
    ASSERT_TRUE(sim.Up());
    for (const auto& c : commands) {
        SCOPED_TRACE("command " + std::to_string(c.Id));
        const auto it = requestData.find(c.Id);
        Bytes data = it != requestData.end() ? it->second : Bytes(c.InBytes, 0);
        ASSERT_EQ(data.size(), c.InBytes);
        // Command 38 must name the current change counter, which the writes
        // before it have moved: ask command 0 for it.
        if (c.Id == 38) {
            const auto id = sim.Ask(Long0, 0);
            ASSERT_EQ(id.Data.size(), 22u);
            data = Bytes(id.Data.begin() + 14, id.Data.begin() + 16);
        }
        const auto r = sim.Ask(Long0, static_cast<std::uint8_t>(c.Id), data);
        ASSERT_TRUE(r.ChecksumOk);
        EXPECT_EQ(r.Command, c.Id);
        EXPECT_EQ(r.ResponseCode, 0);
        // Only the 26 data bytes that a master stores are described; a longer
        // reply (the 32-byte long tag) is described up to there.
        if (r.Data.size() > 26) EXPECT_EQ(c.OutBytes, 26u);
        else EXPECT_EQ(r.Data.size(), c.OutBytes);
    }
}

}  // namespace
