// External ACL types: an external_acl_type line defines a kind of ACL
// whose answer comes from a pool of the operator's programs, one line per
// question ("OK" or not, with user= and error= words), kept in a result
// cache per type. "external" elements name a type and add argument words.
//
// Ownership: the definitions belong to the configuration (read, dumped and
// freed through externalAclConfigHooks, which src/wiring registers with the
// configuration reader); pools and caches are made by externalAclStartHelpers. A cache
// entry handed to a lookup's callback is callback data: the check locks it
// and must ask whether it is still valid before reading it.
#ifndef QUARN_EXTERNAL_ACL_H
#define QUARN_EXTERNAL_ACL_H

struct CfExternalAclHooks;
struct aclCheck_t;
struct external_acl;
struct external_acl_entry;
struct wordlist;
struct Packer;

// The lookup's answer: the cache entry, or NULL when none could be had
// (the check then asks aclMatchExternal again, which says why).
typedef void EAH(void *data, external_acl_entry *result);

// One external_acl_type line from the current configuration line; dump in
// file syntax; free the list (pools and caches with it).
void externalAclParseType(external_acl **head);
void externalAclDumpTypes(Packer *p, const char *name, external_acl *head);
void externalAclFreeTypes(external_acl **head);
// Those three, as the configuration reader calls them.
extern const CfExternalAclHooks externalAclConfigHooks;
// Start every type's pool (and cache), after each configuration read;
// stop them before the next, at rotate and at shutdown.
void externalAclStartHelpers(void);
void externalAclStopHelpers(void);

// Reads the type name and argument words of an "external" element from the
// current line into *data; a missing or unknown type, or a second line for
// the same element, is a Bungled line.
void aclParseExternal(void **data);
void aclDestroyExternal(void **data);
// The type name followed by " %s" per argument, as one word.
wordlist *aclDumpExternal(const void *data);
// 1 match, 0 no match (also when the type's programs are all busy or a
// lookup ended without an answer), -1 undecided (a lookup, the ident name
// or authentication is due; the check's state says which).
int aclMatchExternal(void *data, aclCheck_t *checklist);
// The lookup the check starts when aclMatchExternal wanted one. callback
// may run before this returns (a cached answer, overload).
void externalAclLookup(aclCheck_t *checklist, void *data, EAH *callback, void *cbdata);
// 1 when the element's type sends the user name (%LOGIN).
int externalAclRequiresAuth(const void *data);

#endif
