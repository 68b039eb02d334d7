// External ACL types as access checks see them: "external" elements name an
// external_acl_type and add argument words; their answer comes from the
// type's helper programs through a result cache. The helper side is not
// built yet: until it is, the calls below are stand-ins (cf_hooks.cc, beside
// the stand-in that keeps external_acl_type lines) that run no helper, so an
// external element stays undecided, as for a type whose helpers are all busy.
#ifndef QUARN_EXTERNAL_ACL_H
#define QUARN_EXTERNAL_ACL_H

struct aclCheck_t;
struct external_acl_entry;
struct wordlist;

// The lookup's answer: the cache entry, or NULL when none could be had.
typedef void EAH(void *data, external_acl_entry *result);

// Reads the type name and argument words of an "external" element from the
// current line into *data; a missing or unknown type, or a second line for
// the same element, is a Bungled line.
void aclParseExternal(void **data);
void aclDestroyExternal(void **data);
// The type name followed by " %s" per argument, as one word.
wordlist *aclDumpExternal(const void *data);
// 1 match, 0 no match, -1 undecided (a lookup or authentication is due).
int aclMatchExternal(void *data, aclCheck_t *checklist);
void externalAclLookup(aclCheck_t *checklist, void *data, EAH *callback, void *cbdata);
// 1 when the element's type sends the user name (%LOGIN).
int externalAclRequiresAuth(const void *data);

#endif
