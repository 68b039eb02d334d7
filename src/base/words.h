// Words of configuration and helper lines that may be quoted, and small
// tests of what a text holds.
#ifndef QUARN_WORDS_H
#define QUARN_WORDS_H

struct MemBuf;

// strtok-like over writable text (NULL continues at *cursor): a double
// quote toggles quoting, a backslash takes the next character ("n" and "r"
// become LF and CR), unquoted white space ends the word. NULL when no word.
char *strTokenQuoted(char *text, char **cursor);
// Appends word so that strTokenQuoted reads it back: quoted when it holds a
// blank or a tab; quote and backslash escaped, LF and CR as \n and \r.
void memBufAppendQuoted(MemBuf *mb, const char *word);
int strHasWhitespace(const char *s);
int strHasControlChars(const char *s);
const char *strOrNullText(const char *s);

#endif
