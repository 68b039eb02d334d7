// Entity tags: parsing and the strong comparison.
#include "ETag.h"

#include "debug.h"

#include <cstring>

// str points into the given text, so the text must outlive the tag.
int etagParse(ETag *etag, const char *str)
{
    etag->str = nullptr;
    etag->weak = 0;
    if (!str)
        return 0;
    if (strncmp(str, "W/", 2) == 0) {
        etag->weak = 1;
        str += 2;
    }
    size_t len = strlen(str);
    // A lone quote would serve as both opening and closing quote, so two characters are the
    // minimum; the empty tag "" passes.
    if (len >= 2 && str[0] == '"' && str[len - 1] == '"')
        etag->str = str;
    return etag->str != nullptr;
}

int etagStrongEqual(const ETag *tag1, const ETag *tag2)
{
    assert(tag1 && tag2);
    assert(!tag1->weak && !tag2->weak);
    if (!tag1->str || !tag2->str)
        return 0;
    return strcmp(tag1->str, tag2->str) == 0;
}
