// The received message types that have handlers: one context type each, instantiated here
// once.

#include <agent/communication/MessageContext.h>

#include <protocols/messages/FileTransferCancelEvent.pb-c.h>
#include <protocols/messages/FileUploadChunkResponse.pb-c.h>
#include <protocols/messages/FileUploadFirstChunkResponse.pb-c.h>
#include <protocols/messages/FileUploadRequest.pb-c.h>
#include <protocols/messages/IdentificationRequest.pb-c.h>
#include <protocols/messages/InitialSetupResponse.pb-c.h>
#include <protocols/messages/MethodMetaDataRequest.pb-c.h>
#include <protocols/messages/StringRequest.pb-c.h>
#include <protocols/messages/configuration/AgentEnrichmentMappingsResponse.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>
#include <protocols/messages/configuration/DeclarativeGroupingConfigurationResponse.pb-c.h>
#include <protocols/messages/configuration/StandaloneConfigurationResponse.pb-c.h>
#include <protocols/messages/deployedsensors/DeployedSensorsRequest.pb-c.h>
#include <protocols/messages/dorv/SoftwareComponentDetailsRequest.pb-c.h>
#include <protocols/messages/metricbrowser/SorbanixSdkMetricBrowsingRequest.pb-c.h>
#include <protocols/messages/shared/ClusterRuntimeInfoResponse.pb-c.h>
#include <protocols/messages/shared/ClusterTimeResponse.pb-c.h>
#include <protocols/messages/shared/PingMessage.pb-c.h>
#include <protocols/messages/support/SupportAlertResponse.pb-c.h>

namespace agent::communication {

// An explicit instantiation definition compiles every member of the context for this record type
// here, so a struct without a base field, or a missing pb-c header, fails in this file. A
// specialisation may be defined this way only once in the program, so each type is listed once.
template class MessageContext<
    Message<Protocols__Messages__Dorv__SoftwareComponentDetailsRequest,
            protocols__messages__dorv__software_component_details_request__init>>;
template class MessageContext<
    Message<Protocols__Messages__Configuration__AgentEnrichmentMappingsResponse,
            protocols__messages__configuration__agent_enrichment_mappings_response__init>>;
// The constructor hands on the address of content->base and get() casts it back to the record.
// That works because protobuf-c puts base first in each generated struct, so both pointers hold
// the same address.
template class MessageContext<
    Message<Protocols__Messages__Configuration__ConfigurationResponse,
            protocols__messages__configuration__configuration_response__init>>;
template class MessageContext<
    Message<Protocols__Messages__Configuration__DeclarativeGroupingConfigurationResponse,
            protocols__messages__configuration__declarative_grouping_configuration_response__init>>;
// This record and ConfigurationResponse are separate structs, so their contexts are sibling
// classes under BaseMessageContext. Going from the base to either one takes the explicit view
// constructor, which compares no types: the caller must already know which content arrived.
template class MessageContext<
    Message<Protocols__Messages__Configuration__StandaloneConfigurationResponse,
            protocols__messages__configuration__standalone_configuration_response__init>>;
template class MessageContext<
    Message<Protocols__Messages__Deployedsensors__DeployedSensorsRequest,
            protocols__messages__deployedsensors__deployed_sensors_request__init>>;
template class MessageContext<Message<Protocols__Messages__FileTransferCancelEvent,
                                      protocols__messages__file_transfer_cancel_event__init>>;
// The chunk and first-chunk responses each need their own context. Viewing one as the other would
// compile, but get() would then read fields at the offsets of the wrong struct.
template class MessageContext<Message<Protocols__Messages__FileUploadChunkResponse,
                                      protocols__messages__file_upload_chunk_response__init>>;
template class MessageContext<Message<Protocols__Messages__FileUploadFirstChunkResponse,
                                      protocols__messages__file_upload_first_chunk_response__init>>;
template class MessageContext<Message<Protocols__Messages__FileUploadRequest,
                                      protocols__messages__file_upload_request__init>>;
template class MessageContext<Message<Protocols__Messages__IdentificationRequest,
                                      protocols__messages__identification_request__init>>;
// For null content the constructor passes a null base instead of forming a member address through
// null. When the held content is null, get() returns null, so test it before using the arrow or
// star operator.
template class MessageContext<Message<Protocols__Messages__InitialSetupResponse,
                                      protocols__messages__initial_setup_response__init>>;
template class MessageContext<Message<Protocols__Messages__MethodMetaDataRequest,
                                      protocols__messages__method_meta_data_request__init>>;
template class MessageContext<
    Message<Protocols__Messages__Metricbrowser__SorbanixSdkMetricBrowsingRequest,
            protocols__messages__metricbrowser__sorbanix_sdk_metric_browsing_request__init>>;
// The init function is a template argument and therefore part of the class identity: the same
// struct paired with another init function would name a different context.
template class MessageContext<
    Message<Protocols__Messages__Shared__ClusterRuntimeInfoResponse,
            protocols__messages__shared__cluster_runtime_info_response__init>>;
// To add a type, include its pb-c header above and pair the struct with its init function, whose
// name protobuf-c writes in lower case with underscores: ClusterTimeResponse gives
// cluster_time_response__init.
template class MessageContext<Message<Protocols__Messages__Shared__ClusterTimeResponse,
                                      protocols__messages__shared__cluster_time_response__init>>;
template class MessageContext<Message<Protocols__Messages__Shared__PingMessage,
                                      protocols__messages__shared__ping_message__init>>;
template class MessageContext<
    Message<Protocols__Messages__StringRequest, protocols__messages__string_request__init>>;
// The accessors yield const records, so handlers cannot assign fields through them, though this
// constness does not reach the characters behind a char pointer field.
template class MessageContext<Message<Protocols__Messages__Support__SupportAlertResponse,
                                      protocols__messages__support__support_alert_response__init>>;

} // namespace agent::communication
