/*
 * Implements what the unit test, Azure Functions and SQL attachments do beyond storing fields: log
 * text, sampling key, aggregation hash, span attributes and the protobuf record. Writing mostly
 * consumes: values a pass has sent are reset, so a later pass carries newer ones. For SQL the
 * method type steers most results; deriveServiceType turns it into a service type,
 * isReadyForSending tells whether the record should still wait for one, and the writer sends it
 * once. The span copy and the writer both take the statement, row count and fetch size, so
 * whichever runs first uses them up.
 */
#include <correlation/attachments/AttachmentKinds.h>

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/ServiceAttachments.h>
#include <correlation/node/NodeSerializationContext.h>

#include <correlation/subpath/SubPath.h>

#include <protostream/attachment/SqlAttachment.proto.h>
#include <protostream/attachment/UplinkAndTestAttachments.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/Log.h>

#include <fmt/format.h>

namespace correlation {

namespace {

std::string describe(const util::HashableString& value)
{
    return logging::getCapturedStringText(value);
}

// The service types of the DynamoDB and Cosmos DB method types, which have no entry of their
// own; 100 (undefined) for every other method type.
std::int32_t cloudDatabaseServiceType(std::int32_t methodType) noexcept
{
    if (methodType >= 110 && methodType <= 113) {
        return 600;
    }
    if (methodType >= 114 && methodType <= 117) {
        return 601;
    }
    if (methodType >= 118 && methodType <= 122) {
        return 602;
    }
    // These numbers lie inside or next to the 202 to 231 range of the last line, so they must be
    // picked out first: 208 gives 500 and 227 gives 502, while 203 matches no case and ends as
    // 501.
    switch (methodType) {
    case 200:
    case 201:
    case 208:
    case 209:
    case 213:
    case 216:
    case 218:
    case 222:
    case 224:
    case 226:
    case 228:
    case 230:
        return 500;
    case 207:
    case 227:
        return 502;
    default:
        break;
    }
    return methodType >= 202 && methodType <= 231 ? 501 : 100;
}

} // namespace

std::string UnitTestAttachment::toString() const
{
    return fmt::format("failed={}, failureMessage={}, parameters={}, testRunUUID={}, "
                       "className={}, testName={}",
                       m_failed, describe(m_failureMessage), describe(m_parameters),
                       describe(m_testRunUuid), describe(m_className), describe(m_testName));
}

void UnitTestAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    {
        // Back to front: on the wire the test name comes first, failed last.
        auto message = context.nodeEncoder->startUnitTestAttachment();
        message.writeTestName(m_testName);
        message.writeClassName(m_className);
        message.writeTestRunUUID(m_testRunUuid);
        message.writeParameters(m_parameters);
        message.writeFailureMessage(m_failureMessage);
        message.writeFailed(m_failed);
    }
    // Between passes the sent values are dropped together with m_set, so that the next pass does
    // not repeat them. After the last pass they stay, and toString can still show them.
    if (!context.final) {
        m_failed = false;
        m_failureMessage.clear();
        m_parameters.clear();
        m_testRunUuid.clear();
        m_className.clear();
        m_testName.clear();
        m_set.reset();
    }
}

std::string AzureFunctionsServiceAttachment::toString() const
{
    return fmt::format("siteName={}, functionName={}, className={}", describe(m_siteName),
                       describe(m_functionName), describe(m_className));
}

sampling::SamplingKey AzureFunctionsServiceAttachment::getSamplingKey() const
{
    // The class name is no part of the key: two classes behind the same site and function name
    // count as one.
    return serviceSamplingKey({&m_siteName, &m_functionName});
}

void AzureFunctionsServiceAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    {
        auto message = context.nodeEncoder->startAzureFunctionsServiceAttachment();
        message.writeMarker(1);
        message.writeSiteName(m_siteName);
        message.writeFunctionName(m_functionName);
        message.writeClassName(m_className);
    }
    clearWrittenFields(context.final);
}

void SQLAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                             const AttachmentValue& value)
{
    generated::SQLAttachmentFields::setField(correlation, field, value);
    if (field == STATEMENT) {
        // The mark belonged to the old text. It is cleared only after the generated setter
        // returns, so a value of the wrong type, which throws there, leaves it as it was.
        m_normalized = false;
    }
}

void SQLAttachment::setSpecialField(Correlation&, ATTACHMENT_FIELD_ID field,
                                    const AttachmentValue& value)
{
    const util::HashableString& text = value.getString();
    if (!m_bindValues) {
        m_bindValues.emplace();
    }
    if (m_bindValues->empty()) {
        m_bindValues->emplace_back();
    }
    // Each call appends to the first set and replaces nothing; a field other than BIND_VALUES
    // counts as a key.
    BindValueSet& first = m_bindValues->front();
    (field == BIND_VALUES ? first.values : first.keys).push_back(text);
}

void SQLAttachment::applyCorrelationSettings(const Correlation& correlation)
{
    // Copied into the attachment so that getAggregationHash and cacheKeyOf go by the same setting
    // even if the configuration changes in between.
    m_splitPrepareAggregation = correlation.config().current().splitDbPrepareExecutionAggregation;
    setSpanAttributePropagation(correlation.config().getSpanAttributePropagationSet() != nullptr);
}

std::optional<Attachment::PropagatedSpanAttribute> SQLAttachment::getPropagatedSpanAttribute() const
{
    if (!isSpanAttributePropagation() || m_definingOperation.empty()) {
        return std::nullopt;
    }
    SpanAttributes attributes;
    static_cast<void>(attributes.add(util::HashableString("db.operation.name"),
                                     CaptureValue(util::HashableString(m_definingOperation)),
                                     SpanAttributes::Overwrite));
    return PropagatedSpanAttribute{std::move(attributes), SpanAttributes::Overwrite};
}

std::uint64_t SQLAttachment::getAggregationHash(const Correlation&) const
{
    if (m_methodType == 0) {
        return 0;
    }
    const std::uint64_t key = m_statement.getHash();
    // With the split on, method types 1 and 2 of one statement get hashes of their own: for a
    // statement hash of 1000, type 1 gives 2001 and type 2 gives 2002, while with it off both give
    // 1000. The cloud types are kept apart whatever the setting, so 110 gives 2110. An overflow
    // wraps, as the arithmetic is unsigned.
    const bool prepare = (m_methodType == 1 || m_methodType == 2) && m_splitPrepareAggregation;
    const bool cloud = (m_methodType >= 110 && m_methodType <= 122) ||
                       (m_methodType >= 200 && m_methodType <= 231);
    return prepare || cloud ? 2 * key + static_cast<std::uint64_t>(m_methodType) : key;
}

void SQLAttachment::makeOthersEntry()
{
    m_serviceType = 100;
    m_statement = util::HashableString(OTHER_STATEMENTS);
}

void SQLAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                               SpanAttributes::OverwritePolicy policy)
{
    const auto addInteger = [&](const char* key, std::int64_t value) {
        static_cast<void>(attributes.add(util::HashableString(key), CaptureValue(value), policy));
    };
    if (!m_statement.empty()) {
        static_cast<void>(attributes.add(util::HashableString("db.query.text"),
                                         CaptureValue(m_statement), policy));
    }
    if (m_serviceType != -1) {
        addInteger("__qv.attr2att.sql.attachment.service.type", m_serviceType);
    }
    if (m_rowsReturned != -1) {
        addInteger("db.affected_item_count", m_rowsReturned);
    }
    if (m_fetchSize != -1) {
        addInteger("db.result.fetch_size", m_fetchSize);
    }
    if (m_roundTrips != -1) {
        addInteger("db.result.roundtrip_count", m_roundTrips);
    }
    if (!m_definingOperation.empty()) {
        static_cast<void>(attributes.add(util::HashableString("db.operation.name"),
                                         CaptureValue(util::HashableString(m_definingOperation)),
                                         policy));
    }
    // Copied once; the service type and the round trips stay.
    m_statement = util::HashableString();
    m_rowsReturned = -1;
    m_fetchSize = -1;
    m_definingOperation.clear();
}

void SQLAttachment::deriveServiceType(bool poolHasServiceType) noexcept
{
    // Larger method types keep whatever service type is set and do not mark the attachment
    // changed.
    if (m_methodType > 231) {
        return;
    }
    // A service type on the pool wins over the method type. Otherwise the table is asked first,
    // and the cloud ranges only for a type without an entry.
    if (poolHasServiceType) {
        m_serviceType = 100;
    } else if (const std::optional<std::int32_t> entry = serviceTypeOfMethodType(m_methodType)) {
        m_serviceType = *entry;
    } else {
        m_serviceType = cloudDatabaseServiceType(m_methodType);
    }
    setChanged(true);
}

bool SQLAttachment::isReadyForSending(const Correlation& correlation) const noexcept
{
    // Only method type 31 can be held back, and only while the setting is on and no service type
    // is known. Any service type other than -1 ends the wait, 100 included.
    return !correlation.config().current().waitForMongoDbFindServiceType || m_methodType != 31 ||
           m_serviceType != -1;
}

std::uint64_t SQLAttachment::cacheKeyOf(std::uint64_t hash) const noexcept
{
    if (hash == 0) {
        return 0;
    }
    const bool resultSet = m_methodType >= 9 && m_methodType <= 11;
    const bool prepare = (m_methodType == 1 || m_methodType == 2) && m_splitPrepareAggregation;
    // Here the type is added without doubling the hash, so this key is not interchangeable with
    // the aggregation hash: hash 500 gives 510 for type 10, and 501 for type 1 with the split on.
    return resultSet || prepare ? hash + static_cast<std::uint64_t>(m_methodType) : hash;
}

void SQLAttachment::setSqlOptions(std::int32_t maxLength, bool normalize,
                                  std::uint64_t hash) noexcept
{
    m_maxLength = maxLength;
    m_normalize = normalize;
    // Worked out from the method type and the split setting as they are now. Both must be in place
    // before this call, since a later change does not reach the key.
    m_cacheKey = cacheKeyOf(hash);
}

void SQLAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    // Handed to the back-to-front writer in this order, so that on the wire the fetch-only
    // mark comes first and the SDS version last.
    auto message = context.nodeEncoder->startSql();
    if (m_unsent && version() != 0) {
        message.writeServiceDetectionSemanticsVersion(
            static_cast<protostream::protocols::messages::attachment::SQL_ATTACHMENT_SDS_VERSION>(
                version() == 1 ? 1 : -1));
    }
    m_unsent = false;
    // Sent once, so a service type derived after this write no longer reaches the record. While
    // none is known the method type takes its place: type 5 with service type -1 writes 5.
    if (!m_serviceTypeSent) {
        message.writeServiceType(m_serviceType != -1 ? m_serviceType : m_methodType);
        m_serviceTypeSent = true;
    }
    message.writeSql(m_statement);
    m_statement = util::HashableString();
    if (m_bindValues) {
        // Bind values go with every write.
        for (auto set = m_bindValues->rbegin(); set != m_bindValues->rend(); ++set) {
            auto container = message.startBindValueContainer();
            // Walked from the end because the writer fills back to front: values a, b are handed
            // over as b, a and stand as a, b on the wire.
            for (auto value = set->values.rbegin(); value != set->values.rend(); ++value) {
                container.writeBindValue(*value);
            }
            for (auto key = set->keys.rbegin(); key != set->keys.rend(); ++key) {
                container.writeBindKey(*key);
            }
            container.close();
            // Counts are compared on the last pass only, as a set may still be filling before it.
            // A set without keys is no mismatch: 3 values and 0 keys pass, 3 and 2 warn. The
            // limiter is asked last, for real mismatches only.
            if (context.final && !set->values.empty() && !set->keys.empty() &&
                set->values.size() != set->keys.size() &&
                context.correlation.shallLogWarning()) {
                util::Log::logFormatted(
                    &context.correlation.log(), util::Log::LEVEL_WARNING,
                    "SQL Attachment: bind values({}) and keys({}) counts differ. {}",
                    set->values.size(), set->keys.size(),
                    context.path != nullptr ? context.path->getDebugString() : std::string());
            }
        }
    }
    if (m_rowsReturned != -1) {
        message.writeRowsReturned(m_rowsReturned);
        m_rowsReturned = -1;
    }
    if (m_fetchSize != -1) {
        message.writeResultsetFetchSize(m_fetchSize);
        m_fetchSize = -1;
    }
    if (m_roundTrips != -1) {
        message.writeRoundtrips(m_roundTrips);
        m_roundTrips = -1;
    }
    // Goes with every write of a version 1 attachment, false included, while the version itself is
    // sent only with the first.
    if (version() == 1) {
        message.writeIsFetchOnly(m_fetchOnly);
    }
}

std::string SQLAttachment::toString() const
{
    return fmt::format("serviceType={}, methodType={}, sqlStatement={}, rows={}, fetchsize={}, "
                       "roundtrips={} definingSqlOperation={}",
                       serviceTypeName(m_serviceType), methodTypeName(m_methodType),
                       describe(m_statement), m_rowsReturned, m_fetchSize, m_roundTrips,
                       m_definingOperation);
}

} // namespace correlation
