#pragma once

#include <vector>

namespace correlation {

class Correlation;
class Node;

/// Normalises, on the sending thread, the statements that SQL attachments kept whole while
/// the call ran: literals go, the text is cut to the attachment's limit, the method type is
/// classified from the whole text and the result is cached under the statement's key, so a
/// sensor that later names the statement by its hash alone finds it.
void normalizeSqlStatements(Correlation& correlation, std::vector<Node*>& nodes);

} // namespace correlation
