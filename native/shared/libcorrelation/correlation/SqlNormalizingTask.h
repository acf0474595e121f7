#pragma once

#include <vector>

namespace correlation {

class Correlation;
class Node;

class SubPath;

/// Normalises, on the sending thread, the statements of the SQL attachments of the nodes that
/// are still to be sent (SQLAttachment::normalizeStatement, under each attachment's lock). A
/// node whose statement fails is logged with the path's text and keeps its statement.
void normalizeSqlStatements(Correlation& correlation, std::vector<Node*>& nodes,
                            const SubPath* path = nullptr);

} // namespace correlation
