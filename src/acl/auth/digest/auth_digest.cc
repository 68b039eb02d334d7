// The digest scheme's entry in the scheme table. Not built yet: the entry
// keeps only its name, so the scheme is known to the configuration and
// never active.
#include "authenticate.h"

void authSchemeSetup_digest(auth_scheme_ops *) {}
