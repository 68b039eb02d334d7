// The hierarchy codes' names, as the access log and peer selection's debug
// lines print them, and the setter of a request's note.
#include "HierarchyNote.h"

#include "util.h"

#include <cassert>

const char *const hierarchyCodeNames[HIER_MAX + 1] = {
    "NONE",
    "DIRECT",
    "SIBLING_HIT",
    "PARENT_HIT",
    "DEFAULT_PARENT",
    "SINGLE_PARENT",
    "FIRST_UP_PARENT",
    "FIRST_PARENT_MISS",
    "CLOSEST_PARENT_MISS",
    "CLOSEST_PARENT",
    "CLOSEST_DIRECT",
    "NO_DIRECT_FAIL",
    "SOURCE_FASTEST",
    "ROUNDROBIN_PARENT",
    "CD_PARENT_HIT",
    "CD_SIBLING_HIT",
    "CARP",
    "ANY_PARENT",
    "INVALID CODE",
};

void hierarchyNoteSet(HierarchyNote *hier, int code, const char *host)
{
    assert(hier != nullptr);
    hier->code = code;
    xstrcopy(hier->host, host ? host : "", sizeof(hier->host));
}
