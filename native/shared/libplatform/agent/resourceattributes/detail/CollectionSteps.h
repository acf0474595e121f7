#pragma once

// The steps of a resource attribute collection that have files of their own.

#include <agent/resourceattributes/AttributeCollection.h>

namespace agent::resourceattributes::detail {

/// The detection items, the detected name, the container group, the pod name and the topology
/// ids of the process-group result.
void addProcessGroupAttributes(CollectionContext& context);

/// The host metadata file (prefix mode 0: only primary keys of its tag and custom-metadata
/// sections, 1: those sections' keys also with "host.tags." / "host.custom_metadata." in front,
/// 2: plain keys) and the enrichment metadata; prioritizeHost reads the host file first.
/// readHostFile false skips the host file.
void addMetadataFileAttributes(CollectionContext& context, bool readHostFile, bool prioritizeHost,
                               int hostPrefixMode);

/// ZQ_TAGS, then the custom properties; allAttributes is the configuration's
/// temporaryAddAllTagsAndPropertiesAsAttributes; allowPrimaryFields lets tags carry the ten
/// primary fields.
void addTagsAndCustomProperties(CollectionContext& context, bool allAttributes,
                                bool allowPrimaryFields);

/// The raw texts of ZQ_TAGS and ZQ_CUSTOM_PROP, for an agent without the server protocol.
void addEnvironmentCopies(CollectionContext& context);

} // namespace agent::resourceattributes::detail
