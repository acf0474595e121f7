#pragma once

// The mainframe attachment kinds: z/OS transactions (CICS and the three IMS kinds on the
// common ZosTransactionAttachment base), CICS file and DL/I database accesses, calls through
// the CICS Transaction Gateway and outgoing IMS requests. They are written into node messages
// only, never copied into span attributes.
//
// The z/OS transaction kinds send each field at most once in their life: a sent flag per field
// that nothing clears, and after a write of a running node the values themselves are dropped
// (clearTransactionFields). The other kinds drop or reset what they wrote as each says.

#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/HostnameResolvableAttachment.h>

#include <util/HashableString.h>
#include <util/IpContainer.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace protostream::protocols::messages::attachment {
class ZosTransactionAttachmentMessageEncoder;
class IpContainerEncoder;
} // namespace protostream::protocols::messages::attachment

namespace correlation {

/// The common part of the mainframe transaction kinds: transaction code (0), call type (1),
/// job name (2), LPAR name (3) and consumed service units (4).
class ZosTransactionAttachment : public Attachment {
public:
    static constexpr ATTACHMENT_FIELD_ID CODE = 0;
    static constexpr ATTACHMENT_FIELD_ID CALL_TYPE = 1;
    static constexpr ATTACHMENT_FIELD_ID JOB_NAME = 2;
    static constexpr ATTACHMENT_FIELD_ID LPAR_NAME = 3;
    static constexpr ATTACHMENT_FIELD_ID CONSUMED_SERVICE_UNITS = 4;

    const char* getName() const noexcept override { return "ZosTransactionAttachment"; }
    /// The names of ids 0 to 4; empty for any other id (the kinds then use their own).
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    /// "transactionId=…, transactionCallType=…, jobName=…, lparName=…,
    /// consumedServiceUnits=…"; captured texts by length and hash.
    std::string toString() const override;
    /// "<name>: '<value>'" for ids 0 to 4, empty for any other id.
    std::string toDetailString(ATTACHMENT_FIELD_ID field) const override;
    /// Wrapping sum of the texts' hashes, the call type and the service units' float bits.
    std::uint64_t getAggregationHash(const Correlation& correlation) const override;
    /// Drops the values (not the sent flags) after a write of a running node: here the five
    /// common ones back to empty and 0; each kind adds its own.
    virtual void clearTransactionFields();

protected:
    explicit ZosTransactionAttachment(std::int32_t type) noexcept : Attachment(type) {}

    /// Stores ids 0 to 4 and answers true; false, with nothing changed, for any other id.
    bool setZosField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                     const AttachmentValue& value);
    /// Writes each field not sent yet into the open sub-message and marks what it wrote.
    void writeZosFields(protostream::protocols::messages::attachment::
                            ZosTransactionAttachmentMessageEncoder& encoder);

private:
    bool m_transactionIdSent = false;
    bool m_callTypeSent = false;
    bool m_jobNameSent = false;
    bool m_lparNameSent = false;
    bool m_consumedServiceUnitsSent = false;
    util::HashableString m_transactionId;
    std::int32_t m_callType = 0;
    util::HashableString m_jobName;
    util::HashableString m_lparName;
    float m_consumedServiceUnits = 0;
};

/// A CICS transaction: system, task, unit of work, program path, user, client addresses and
/// the workload-manager classes (ids 5 to 15).
class CicsTransactionAttachment final : public ZosTransactionAttachment {
public:
    CicsTransactionAttachment() noexcept;

    const char* getName() const noexcept override { return "CicsTransactionAttachment"; }
    std::int32_t getType() const noexcept override;
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    /// Id 11 takes a complex value pointing at a util::IpContainer: its first address joins
    /// the client addresses (once per family and bytes); a null or empty container is ignored.
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;
    std::string toDetailString(ATTACHMENT_FIELD_ID field) const override;
    std::uint64_t getAggregationHash(const Correlation& correlation) const override;
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    void clearTransactionFields() override;

    const util::IpContainer& clientIp() const noexcept { return m_clientIp; }

private:
    std::int32_t m_taskId = 0;
    util::HashableString m_sysId;
    util::HashableString m_pathName;
    std::int64_t m_unitOfWorkId = 0;
    util::HashableString m_userId;
    util::HashableString m_ipAddr;
    util::IpContainer m_clientIp;
    util::HashableString m_transactionClass;
    util::HashableString m_serviceClass;
    util::HashableString m_reportingServiceClass;
    util::HashableString m_transactionGroupId;
    bool m_taskIdSent = false;
    bool m_sysIdSent = false;
    bool m_pathNameSent = false;
    bool m_unitOfWorkIdSent = false;
    bool m_userIdSent = false;
    bool m_ipAddrSent = false;
    bool m_clientIpSent = false;
    bool m_transactionClassSent = false;
    bool m_serviceClassSent = false;
    bool m_reportingServiceClassSent = false;
    bool m_transactionGroupIdSent = false;
};

/// The IMS Connect gateway that received a request: user (5), client addresses (6), server
/// port (7).
class ImsConnectAttachment final : public ZosTransactionAttachment {
public:
    ImsConnectAttachment() noexcept;

    const char* getName() const noexcept override { return "ImsConnectAttachment"; }
    std::int32_t getType() const noexcept override;
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    /// Id 6 takes a complex value pointing at a util::IpContainer, as the CICS kind's id 11.
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;
    std::string toDetailString(ATTACHMENT_FIELD_ID field) const override;
    std::uint64_t getAggregationHash(const Correlation& correlation) const override;
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    void clearTransactionFields() override;

    const util::IpContainer& clientIp() const noexcept { return m_clientIp; }

private:
    util::HashableString m_userId;
    util::IpContainer m_clientIp;
    std::int32_t m_serverPortNo = -1;
    bool m_userIdSent = false;
    bool m_clientIpSent = false;
    bool m_serverPortNoSent = false;
};

/// An IMS transaction message: unit of work (5), terminal (6), user (7), message length (8)
/// and segment count (9).
class ImsTransactionAttachment final : public ZosTransactionAttachment {
public:
    ImsTransactionAttachment() noexcept;

    const char* getName() const noexcept override { return "ImsTransactionAttachment"; }
    std::int32_t getType() const noexcept override;
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;
    std::string toDetailString(ATTACHMENT_FIELD_ID field) const override;
    std::uint64_t getAggregationHash(const Correlation& correlation) const override;
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    void clearTransactionFields() override;

private:
    util::HashableString m_unitOfWorkId;
    util::HashableString m_terminalId;
    util::HashableString m_userId;
    std::int32_t m_messageLength = 0;
    std::int32_t m_messageSegmentCount = 0;
    bool m_unitOfWorkIdSent = false;
    bool m_terminalIdSent = false;
    bool m_userIdSent = false;
    bool m_messageLengthSent = false;
    bool m_messageSegmentCountSent = false;
};

/// The execution of an IMS transaction program: PSB (5), unit of work (6), schedule (7) and
/// commit (8) counts, execution class (9), priority (10).
class ImsTransactionExecutionAttachment final : public ZosTransactionAttachment {
public:
    ImsTransactionExecutionAttachment() noexcept;

    const char* getName() const noexcept override { return "ImsTransactionExecutionAttachment"; }
    std::int32_t getType() const noexcept override;
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;
    std::string toDetailString(ATTACHMENT_FIELD_ID field) const override;
    std::uint64_t getAggregationHash(const Correlation& correlation) const override;
    /// The commit count goes out while unsent even as 0; only a written non-zero count
    /// counts as sent.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    void clearTransactionFields() override;

private:
    util::HashableString m_psbName;
    util::HashableString m_unitOfWorkId;
    std::int32_t m_scheduleCount = 0;
    std::int32_t m_commitCount = 0;
    std::int32_t m_executionClass = 0;
    std::int32_t m_currentPriority = 0;
    bool m_psbNameSent = false;
    bool m_unitOfWorkIdSent = false;
    bool m_scheduleCountSent = false;
    bool m_commitCountSent = false;
    bool m_executionClassSent = false;
    bool m_currentPrioritySent = false;
};

/// A CICS file access: file name (1), owning region (2), locally owned (3). The content is
/// dropped after a write of a running node.
class CicsFileAttachment final : public Attachment {
public:
    CicsFileAttachment() noexcept;

    const char* getName() const noexcept override { return "CicsFileAttachment"; }
    std::int32_t getType() const noexcept override;
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;
    std::string toDetailString(ATTACHMENT_FIELD_ID field) const override;
    std::uint64_t getAggregationHash(const Correlation& correlation) const override;
    void toProtobufOutputStream(NodeSerializationContext& context) override;

private:
    util::HashableString m_fileName;
    util::HashableString m_owningRegionName;
    bool m_isLocal = true;
};

/// An IMS DL/I database call; seven text fields. Field ids 2 (segment level) and 3 (segment
/// name) stand crossed against their wire numbers 3 and 2, as the receiver reads them.
class DLIDatabaseAttachment final : public Attachment {
public:
    static constexpr ATTACHMENT_FIELD_ID PCB = 1;
    static constexpr ATTACHMENT_FIELD_ID SEGMENT_LEVEL = 2;
    static constexpr ATTACHMENT_FIELD_ID SEGMENT_NAME = 3;
    static constexpr ATTACHMENT_FIELD_ID PROCOPT = 4;
    static constexpr ATTACHMENT_FIELD_ID DB_OR_LTERM_NAME = 5;
    static constexpr ATTACHMENT_FIELD_ID STATUS_CODE = 6;
    static constexpr ATTACHMENT_FIELD_ID PCB_TYPE = 7;

    DLIDatabaseAttachment() noexcept;

    const char* getName() const noexcept override { return "DLIDatabaseAttachment"; }
    std::int32_t getType() const noexcept override;
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;
    std::string toDetailString(ATTACHMENT_FIELD_ID field) const override;
    std::uint64_t getAggregationHash(const Correlation& correlation) const override;
    void toProtobufOutputStream(NodeSerializationContext& context) override;

private:
    util::HashableString* member(ATTACHMENT_FIELD_ID field) noexcept;
    const util::HashableString* member(ATTACHMENT_FIELD_ID field) const noexcept;

    util::HashableString m_pcb;
    util::HashableString m_segmentName;
    util::HashableString m_segmentLevel;
    util::HashableString m_procopt;
    util::HashableString m_dbOrLTERMName;
    util::HashableString m_statusCode;
    util::HashableString m_pcbType;
};

/// A request through the CICS Transaction Gateway. The gateway URL (3) is the host text the
/// node layer resolves (a URL: host and port come out of it).
class CtgRequestAttachment final : public HostnameResolvableAttachment {
public:
    static constexpr ATTACHMENT_FIELD_ID GATEWAY_URL = 3;

    CtgRequestAttachment() noexcept;

    const char* getName() const noexcept override { return "CtgRequestAttachment"; }
    std::int32_t getType() const noexcept override;
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    bool isHostnameUri() const noexcept override { return true; }
    // Not a span of its own (span kind 0): the host gives no server attributes.
    void addSpanProtoSpanAttributes(SpanAttributes&, SpanAttributes::OverwritePolicy) override {}

private:
    bool m_unsent = true;
    bool m_isServerSide = false;
    util::HashableString m_requestType;
    std::int32_t m_flowType = -1;
    std::int32_t m_callType = -1;
    std::int32_t m_commareaLength = -1;
    std::int32_t m_extendMode = -1;
    util::HashableString m_objectName;
    util::HashableString m_program;
    util::HashableString m_server;
    util::HashableString m_termId;
    util::HashableString m_transId;
    util::HashableString m_userId;
};

/// The response of a CICS Transaction Gateway request: server side (0), request type (1),
/// return code (2).
class CtgResponseAttachment final : public Attachment {
public:
    CtgResponseAttachment() noexcept;

    const char* getName() const noexcept override { return "CtgResponseAttachment"; }
    std::int32_t getType() const noexcept override;
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;
    void toProtobufOutputStream(NodeSerializationContext& context) override;

private:
    bool m_isServerSide = false;
    util::HashableString m_requestType;
    std::int32_t m_rc = -1;
};

/// An outgoing request to an IMS system: data store (1), host (2) and port (3) of the IMS
/// Connect gateway, interaction verb (4), commit mode (5), sync level (6). No sent flags: the
/// data store name and the three numbers are consumed when written, the host name stays.
class ImsTransactionRequestAttachment final : public HostnameResolvableAttachment {
public:
    ImsTransactionRequestAttachment() noexcept;

    const char* getName() const noexcept override { return "ImsTransactionRequestAttachment"; }
    std::int32_t getType() const noexcept override;
    bool isEntryOnly() const noexcept override { return true; }
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    // Not a span of its own (span kind 0): the host gives no server attributes.
    void addSpanProtoSpanAttributes(SpanAttributes&, SpanAttributes::OverwritePolicy) override {}


private:
    bool m_unsent = true;
    std::optional<util::HashableString> m_datastoreName;
    std::int32_t m_interactionVerb = -1;
    std::int32_t m_commitMode = -1;
    std::int32_t m_syncLevel = -1;
};

} // namespace correlation
