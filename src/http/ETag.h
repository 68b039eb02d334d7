// Entity tags and the If-Range value (an entity tag or a date).
// A tag points into the text it was parsed from; it owns nothing.
#ifndef QUARN_ETAG_H
#define QUARN_ETAG_H

#include <ctime>

struct ETag {
    const char *str; // the quoted tag (quotes included); NULL: no tag
    int weak;
};

struct DateOrETag {
    ETag tag;
    time_t time; // -1 when none
    int valid;
};

// True when the text is a valid tag ("W/" prefix for weak tags).
int etagParse(ETag *etag, const char *text);
// Both tags must be strong; true when their texts are equal.
int etagStrongEqual(const ETag *a, const ETag *b);

#endif
