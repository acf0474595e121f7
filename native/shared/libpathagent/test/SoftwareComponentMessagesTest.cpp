// The message side of the software-component inventory: the registrations, the ad hoc and
// periodic inventories, their locations and enrichment attributes, the details answers, and
// the failures while building them.

#include "SoftwareComponentTestSupport.h"

#include <agent/dorv/softwarecomponent/InventoryMessageBuilder.h>
#include <basics/hash/Wyhash.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace softwarecomponenttest {

namespace {

std::string textOf(const Protocols__Dispatching__String* text)
{
    return text == nullptr
               ? std::string("<none>")
               : std::string(reinterpret_cast<const char*>(text->value.data), text->value.len);
}

std::string bytesOf(const ProtobufCBinaryData& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data), bytes.len);
}

/// The origins of a component, in message order.
std::vector<std::string> originsOf(const Protocols__Messages__Dorv__SoftwareComponent& component)
{
    std::vector<std::string> origins;
    if (component.environmentinfo != nullptr) {
        for (std::size_t i = 0; i < component.environmentinfo->n_origin; ++i) {
            const Protocols__Dispatching__String* uri = component.environmentinfo->origin[i]->uri;
            EXPECT_FALSE(uri->has_ccsid) << "UTF-8 leaves the character set unset";
            origins.push_back(textOf(uri));
        }
    }
    return origins;
}

/// How many components of an inventory carry origins.
std::size_t withOrigins(const Protocols__Messages__Dorv__SoftwareComponentInventory& inventory)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < inventory.n_components; ++i) {
        count += inventory.components[i]->environmentinfo != nullptr ? 1 : 0;
    }
    return count;
}

// The enrichment hash as described for the server: wyhash of each text seeded with the first
// default constant, folded through the two-word wyhash.
std::uint64_t referenceWyhash64(std::uint64_t a, std::uint64_t b)
{
    constexpr std::uint64_t C0 = 0xa0761d6478bd642fULL;
    constexpr std::uint64_t C1 = 0xe7037ed1a0b428dbULL;
    const unsigned __int128 first = static_cast<unsigned __int128>(a ^ C0) * (b ^ C1);
    const unsigned __int128 second =
        static_cast<unsigned __int128>(static_cast<std::uint64_t>(first) ^ C0) *
        (static_cast<std::uint64_t>(first >> 64) ^ C1);
    return static_cast<std::uint64_t>(second) ^ static_cast<std::uint64_t>(second >> 64);
}

std::uint64_t referenceEnrichmentHash(const agent::resourceattributes::EnrichmentList& list)
{
    const auto text = [](const std::string& s) {
        return basics::hash::wyhash(s.data(), s.size(), 0xa0761d6478bd642fULL);
    };
    std::uint64_t h = 0;
    for (const auto& [key, value] : list) {
        h = referenceWyhash64(referenceWyhash64(h, text(key)), text(value));
    }
    return h;
}

} // namespace

using SoftwareComponentMessagesTest = SoftwareComponentFixture;

TEST_F(SoftwareComponentMessagesTest, TasksAndHandlerAreRegisteredOnce)
{
    config->tickMultiplier = 7;
    make();
    config->tickMultiplier = 99;
    const auto events = center->events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[PERIODIC_TASK].options.name, "PeriodicSoftwareComponentInventory");
    EXPECT_EQ(events[PERIODIC_TASK].options.periodFactor, 7) << "read once, at registration";
    EXPECT_EQ(events[AD_HOC_TASK].options.name, "AdHocSoftwareComponentInventory");
    EXPECT_EQ(events[AD_HOC_TASK].options.periodFactor, 1);
    for (const auto& event : events) {
        EXPECT_EQ(event.contentType,
                  PROTOCOLS__DISPATCHING__CONTENT__TYPE__SOFTWARE_COMPONENT_INVENTORY);
        EXPECT_FALSE(event.options.toHostAgent || event.options.managed ||
                     event.options.runImmediately);
    }
    EXPECT_EQ(dispatcher.contentType,
              PROTOCOLS__DISPATCHING__CONTENT__TYPE__SOFTWARE_COMPONENT_DETAILS);
    EXPECT_EQ(dispatcher.unpackDescriptor,
              &protocols__messages__dorv__software_component_details_request__descriptor);
    EXPECT_FALSE(dispatcher.managed);
}

TEST_F(SoftwareComponentMessagesTest, AdHocInventoriesFollowChangesAndClusterTime)
{
    testsupport::ManualSynchronizedClock late(0, false);
    agent.clockProvider = &late;
    make();
    addPackage("flask", "3.0", "/site");
    addPackage("jinja2", "3.1");
    EXPECT_EQ(adHoc(), nullptr) << "no cluster time yet";
    EXPECT_EQ(periodic(), nullptr);
    EXPECT_TRUE(manager->getStore().hasChanges());

    late.makeAvailable();
    const Inventory first = adHoc();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->has_contenttype) << "the content type keeps its default";
    ASSERT_EQ(first->n_components, 2U);
    EXPECT_LT(first->components[0]->identifier, first->components[1]->identifier);
    EXPECT_EQ(withOrigins(*first), 1U) << "ad hoc inventories carry the locations";
    EXPECT_EQ(first->components[0]->details, nullptr);
    EXPECT_FALSE(first->has_enrichmentattributeshash) << "no provider";
    EXPECT_EQ(adHoc(), nullptr) << "nothing changed since";

    addPackage("flask", "3.0", "/other");
    EXPECT_EQ(adHoc(), nullptr) << "a refused location is no change";
    addPackage("click", "8.1");
    const Inventory second = adHoc();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->n_components, 3U);

    // An empty store still has its periodic inventory.
    make();
    const Inventory empty = periodic();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->n_components, 0U);
}

TEST_F(SoftwareComponentMessagesTest, ExtractionSwitchedOffSendsAndAnswersNothing)
{
    make();
    addPackage("flask", "3.0", "/site");
    config->extraction = false;
    EXPECT_EQ(adHoc(), nullptr);
    EXPECT_EQ(periodic(), nullptr);
    EXPECT_EQ(askDetails(
                  {identifierOf({requiredEvidence(6000, "flask"), requiredEvidence(6001, "3.0")})}),
              nullptr);
    config->extraction = true;
    EXPECT_NE(adHoc(), nullptr) << "the change waited";
}

TEST_F(SoftwareComponentMessagesTest, PeriodicInventoriesCarryLocationsByTheOriginMultiplier)
{
    struct Case {
        std::int32_t multiplier;
        std::vector<bool> located; // per periodic inventory, in order
    };
    const std::vector<Case> cases{
        {12,
         {false, false, false, false, false, false, false, false, false, false, false, true,
          false}},
        {3, {false, false, true, false, false, true}},
        {1, {true, true}},
        {0, {true, true}},
        {-5, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.multiplier);
        config->originMultiplier = c.multiplier;
        make();
        addPackage("flask", "3.0", "/site");
        for (std::size_t i = 0; i < c.located.size(); ++i) {
            const Inventory inventory = periodic();
            ASSERT_NE(inventory, nullptr);
            EXPECT_EQ(withOrigins(*inventory), c.located[i] ? 1U : 0U) << "inventory " << i + 1;
        }
    }

    // An ad hoc inventory restarts the count.
    config->originMultiplier = 3;
    make();
    addPackage("flask", "3.0", "/site");
    (void)periodic();
    (void)periodic();
    addPackage("click", "8.1");
    ASSERT_NE(adHoc(), nullptr);
    EXPECT_EQ(withOrigins(*periodic()), 0U);
    EXPECT_EQ(withOrigins(*periodic()), 0U);
    EXPECT_EQ(withOrigins(*periodic()), 1U);
}

TEST_F(SoftwareComponentMessagesTest, AlwaysIncludeDetailsSendsEvidencesAndEveryLocation)
{
    config->details = true;
    make(4096, 3);
    addPackage("flask", "3.0", "/b");
    addPackage("flask", "3.0", "/a");
    const Inventory inventory = periodic(); // the first periodic one would carry no locations
    ASSERT_NE(inventory, nullptr);
    ASSERT_EQ(inventory->n_components, 1U);
    const Protocols__Messages__Dorv__SoftwareComponent& component = *inventory->components[0];
    EXPECT_EQ(component.identifier,
              identifierOf({requiredEvidence(6000, "flask"), requiredEvidence(6001, "3.0")}));
    ASSERT_NE(component.details, nullptr);
    EXPECT_TRUE(component.details->has_type);
    EXPECT_EQ(component.details->type,
              PROTOCOLS__MESSAGES__DORV__SOFTWARE__COMPONENT__TYPE__PYTHON);
    EXPECT_TRUE(component.details->has_status);
    EXPECT_EQ(component.details->status,
              PROTOCOLS__MESSAGES__DORV__SOFTWARE__COMPONENT__DETAILS__STATUS__OK);
    ASSERT_EQ(component.details->n_evidenceset, 2U);
    EXPECT_EQ(component.details->evidenceset[0]->source, 6000);
    EXPECT_EQ(textOf(component.details->evidenceset[0]->value), "flask");
    EXPECT_FALSE(component.details->evidenceset[0]->value->has_ccsid);
    EXPECT_EQ(component.details->evidenceset[1]->source, 6001);
    EXPECT_EQ(textOf(component.details->evidenceset[1]->value), "3.0");
    EXPECT_EQ(originsOf(component), (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(SoftwareComponentMessagesTest, DetailsAnswerInRequestOrderWithNotFoundEntries)
{
    make();
    addPackage("flask", "3.0", "/site");
    addPackage("click", "8.1");
    const std::uint64_t flask =
        identifierOf({requiredEvidence(6000, "flask"), requiredEvidence(6001, "3.0")});
    const std::uint64_t click =
        identifierOf({requiredEvidence(6000, "click"), requiredEvidence(6001, "8.1")});
    const std::uint64_t unknown = 42;

    const Details details = askDetails({unknown, flask, click, flask});
    ASSERT_NE(details, nullptr);
    EXPECT_FALSE(details->has_contenttype);
    ASSERT_EQ(details->n_components, 4U);
    const auto& missing = *details->components[0];
    EXPECT_EQ(missing.identifier, unknown);
    ASSERT_NE(missing.details, nullptr);
    EXPECT_EQ(missing.details->status,
              PROTOCOLS__MESSAGES__DORV__SOFTWARE__COMPONENT__DETAILS__STATUS__ERROR_ID_NOT_FOUND);
    EXPECT_EQ(missing.details->type, PROTOCOLS__MESSAGES__DORV__SOFTWARE__COMPONENT__TYPE__PYTHON);
    EXPECT_EQ(missing.details->n_evidenceset, 0U);
    EXPECT_EQ(missing.environmentinfo, nullptr);

    for (std::size_t i : {1U, 3U}) {
        const auto& found = *details->components[i];
        EXPECT_EQ(found.identifier, flask);
        EXPECT_EQ(found.details->status,
                  PROTOCOLS__MESSAGES__DORV__SOFTWARE__COMPONENT__DETAILS__STATUS__OK);
        ASSERT_EQ(found.details->n_evidenceset, 2U);
        EXPECT_EQ(textOf(found.details->evidenceset[0]->value), "flask");
        EXPECT_EQ(originsOf(found), std::vector<std::string>{"/site"});
    }
    EXPECT_EQ(details->components[2]->identifier, click);
    EXPECT_EQ(details->components[2]->environmentinfo, nullptr);

    const Details none = askDetails({});
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->n_components, 0U);

    config->debug = true;
    (void)askDetails({unknown, flask});
    EXPECT_TRUE(
        log.contains("[dorv      ] Received Details Request for Software Component IDs: {42, " +
                         std::to_string(flask) + "}",
                     util::Log::LEVEL_DEBUG));
}

TEST_F(SoftwareComponentMessagesTest, EnrichmentAttributesAndTheirHash)
{
    ChosenEnrichment provider;
    make(4096, 0, nullptr, &provider);
    addPackage("flask", "3.0");

    const Inventory unanswered = adHoc();
    ASSERT_NE(unanswered, nullptr);
    EXPECT_FALSE(unanswered->has_enrichmentattributeshash) << "the provider gave no list";
    EXPECT_EQ(provider.askedRealm, ::resourceattributes::Realm::Technology);
    EXPECT_EQ(provider.askedType, 0);

    provider.list.emplace();
    const Inventory empty = periodic();
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->has_enrichmentattributeshash);
    EXPECT_EQ(empty->enrichmentattributeshash, 0U);
    EXPECT_EQ(empty->n_enrichmentattributes, 0U);

    provider.list =
        agent::resourceattributes::EnrichmentList{{"service.name", "shop"}, {"deployment", "prod"}};
    const Inventory full = periodic();
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(full->n_enrichmentattributes, 2U);
    const auto& first = *full->enrichmentattributes[0];
    ASSERT_NE(first.attributekey, nullptr);
    EXPECT_EQ(bytesOf(first.attributekey->value), "service.name");
    EXPECT_TRUE(first.attributekey->has_hash);
    EXPECT_EQ(first.attributekey->hash, 0U);
    EXPECT_FALSE(first.attributekey->has_ccsid);
    EXPECT_EQ(first.content_case,
              PROTOCOLS__MESSAGES__ATTACHMENT__SPAN_ATTRIBUTE_MESSAGE__CONTENT_STRING_CONTENT);
    EXPECT_EQ(bytesOf(first.stringcontent->value), "shop");
    EXPECT_TRUE(first.stringcontent->has_hash);
    EXPECT_EQ(bytesOf(full->enrichmentattributes[1]->attributekey->value), "deployment");
    EXPECT_TRUE(full->has_enrichmentattributeshash);
    EXPECT_EQ(full->enrichmentattributeshash, referenceEnrichmentHash(*provider.list));

    const agent::resourceattributes::EnrichmentList swapped{{"deployment", "prod"},
                                                            {"service.name", "shop"}};
    EXPECT_NE(sc::InventoryMessageBuilder::enrichmentAttributesHash(swapped),
              full->enrichmentattributeshash)
        << "the order of the pairs counts";
}

TEST_F(SoftwareComponentMessagesTest, ExhaustedAllocatorSendsNothingAndKeepsTheChange)
{
    make();
    for (int i = 0; i < 40; ++i) {
        addPackage("pkg" + std::to_string(i), "1.0", "/site");
    }
    config->debug = true;
    {
        agent::communication::MessageAllocator small(2048);
        EXPECT_EQ(runInventory(AD_HOC_TASK, small), nullptr);
        EXPECT_EQ(small.getAllocatedSize(), 0U) << "what was built went back";
    }
    EXPECT_TRUE(log.contains(
        "[dorv      ] Could not send software component inventory message: out of message buffers",
        util::Log::LEVEL_INFO));
    EXPECT_EQ(linesContaining("[dorv      ] OutOfMessageBuffersException while trying to create a "
                              "software component inventory message: "),
              1U);
    EXPECT_TRUE(
        log.contains("[dorv      ] numberOfSoftwareComponents: 40", util::Log::LEVEL_DEBUG));
    EXPECT_EQ(linesContaining("[dorv      ] softwareComponentIds: ["), 1U);
    EXPECT_TRUE(manager->getStore().hasChanges());
    {
        // Not even room for the inventory record itself.
        agent::communication::MessageAllocator tiny(64);
        EXPECT_EQ(runInventory(AD_HOC_TASK, tiny), nullptr);
    }
    EXPECT_EQ(linesContaining("inventory message: out of message buffers for 80 bytes"), 1U);
    EXPECT_TRUE(submitter->alerts().empty());

    const Inventory later = adHoc();
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->n_components, 40U);

    // A details answer that runs dry is logged and alerted.
    agent::communication::MessageAllocator tiny(32);
    Protocols__Messages__Dorv__SoftwareComponentDetailsRequest request =
        PROTOCOLS__MESSAGES__DORV__SOFTWARE_COMPONENT_DETAILS_REQUEST__INIT;
    EXPECT_EQ(dispatcher.registered(testsupport::receivedMessage(requests, request.base), tiny),
              nullptr);
    ASSERT_EQ(submitter->alerts().size(), 1U);
    EXPECT_EQ(submitter->alerts()[0].message,
              "Exception when trying to send a software component details response message: out "
              "of message buffers for 48 bytes");
    EXPECT_EQ(linesContaining("[dorv      ] Exception when trying to send a software component "
                              "details response message: "),
              1U);
}

TEST_F(SoftwareComponentMessagesTest, DetailsThatCannotBeDerivedFailTheInventory)
{
    // A digest that derives identifiers for the store but not again for the details.
    class OnceDigest final : public sc::SoftwareComponentDigest {
    public:
        std::pair<bool, std::uint64_t> computeIdentifier(const sc::SoftwareComponentEvidences& e,
                                                         std::uint32_t seed) const override
        {
            if (calls.fetch_add(1) > 0) {
                return {false, 0};
            }
            return SoftwareComponentDigest::computeIdentifier(e, seed);
        }
        mutable std::atomic<int> calls{0};
    };
    config->details = true;
    make(4096, 0, std::make_shared<OnceDigest>());
    addPackage("flask", "3.0");
    EXPECT_EQ(adHoc(), nullptr);
    const std::string text = "Exception while trying to create a software component inventory "
                             "message: failed to derive software component identifier";
    EXPECT_TRUE(log.contains("[dorv      ] " + text, util::Log::LEVEL_WARNING));
    ASSERT_EQ(submitter->alerts().size(), 1U);
    EXPECT_EQ(submitter->alerts()[0].message, text);
    const std::uint64_t id =
        identifierOf({requiredEvidence(6000, "flask"), requiredEvidence(6001, "3.0")});
    const sc::SoftwareComponentSupportAlertSubmitter::Attributes expected{
        {"numberOfSoftwareComponents", "1"},
        {"softwareComponentIds", "[" + std::to_string(id) + "]"}};
    EXPECT_EQ(submitter->alerts()[0].attributes, expected);
    EXPECT_TRUE(manager->getStore().hasChanges());
}

TEST_F(SoftwareComponentMessagesTest, DebugLinesNameTheInventoryContent)
{
    config->debug = true;
    make(4096, 0);
    addPackage("flask", "3.0", "/site");
    addPackage("click", "8.1");
    const std::uint64_t flask =
        identifierOf({requiredEvidence(6000, "flask"), requiredEvidence(6001, "3.0")});
    const std::uint64_t click =
        identifierOf({requiredEvidence(6000, "click"), requiredEvidence(6001, "8.1")});
    const auto [low, high] = std::minmax(flask, click);
    ASSERT_NE(adHoc(), nullptr);
    EXPECT_TRUE(log.contains("[dorv      ] Sending Software Component Inventory with IDs: [" +
                                 std::to_string(low) + ", " + std::to_string(high) + "]",
                             util::Log::LEVEL_DEBUG));
    config->verbose = true;
    ASSERT_NE(periodic(), nullptr);
    const std::string flaskEntry = std::to_string(flask) + " (Locations: /site)";
    const std::string expected = low == flask
                                     ? "[" + flaskEntry + ", " + std::to_string(click) + "]"
                                     : "[" + std::to_string(click) + ", " + flaskEntry + "]";
    EXPECT_TRUE(
        log.contains("[dorv      ] Sending Software Component Inventory with IDs: " + expected,
                     util::Log::LEVEL_DEBUG));
}

} // namespace softwarecomponenttest
