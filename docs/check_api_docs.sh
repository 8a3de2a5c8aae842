#!/usr/bin/env bash
# Checks that every SPLINK_EXPORT declaration of a header carries a complete
# Doxygen comment: a /** ... */ block ending on the line right above it, an
# @param for each named parameter and none for a name that is not one, and,
# for a function, at least one @return or @retval.
#
#   check_api_docs.sh HEADER
#
# Prints one line per gap, naming the function, and exits 1 when there is
# any; exits 2 on a usage error or a header without a single export.
set -euo pipefail

if [[ $# -ne 1 || ! -r $1 ]]; then
  echo "usage: $0 HEADER (a readable file)" >&2
  exit 2
fi

awk -v file="$1" '
function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }

# The last identifier of a parameter declaration, or "" for "void" or "...".
function parameter_name(p,    name) {
  p = trim(p)
  sub(/\[[^]]*\]$/, "", p)
  p = trim(p)
  if (p == "void" || p == "..." || p == "") return ""
  if (!match(p, /[A-Za-z_][A-Za-z0-9_]*$/)) return ""
  name = substr(p, RSTART, RLENGTH)
  # An unnamed parameter ends in its type: "int", "const char *", "uint32_t".
  if (name ~ /^(void|char|short|int|long|float|double|signed|unsigned|const|volatile)$/) return ""
  if (name ~ /^[a-z0-9_]+_t$/) return ""
  return name
}

function report(line, what, message) {
  printf "%s:%d: %s: %s\n", file, line, what, message
  failures++
}

# Collects the names after @param (with or without [in]/[out]) into documented[].
function collect_doc_params(doc,    rest, name) {
  delete documented
  rest = doc
  while (match(rest, /@param(\[[^]]*\])?[ \t]+[A-Za-z_][A-Za-z0-9_]*/)) {
    name = substr(rest, RSTART, RLENGTH)
    sub(/^@param(\[[^]]*\])?[ \t]+/, "", name)
    documented[name]++
    rest = substr(rest, RSTART + RLENGTH)
  }
}

function check_declaration(decl, line, doc, has_doc,
                           open, close_at, name, head, params, n, i, p, seen) {
  decls++
  open = index(decl, "(")
  if (open == 0) {
    head = decl
    sub(/;.*$/, "", head)
    match(head, /[A-Za-z_][A-Za-z0-9_]*[ \t]*$/)
    name = trim(substr(head, RSTART, RLENGTH))
  } else {
    head = substr(decl, 1, open - 1)
    match(head, /[A-Za-z_][A-Za-z0-9_]*[ \t]*$/)
    name = trim(substr(head, RSTART, RLENGTH))
  }
  if (!has_doc) {
    report(line, name, "no /** doc comment right above the declaration")
    return
  }
  if (open == 0) return  # a variable: the comment is all it needs

  close_at = length(decl)
  while (close_at > open && substr(decl, close_at, 1) != ")") close_at--
  params = substr(decl, open + 1, close_at - open - 1)
  collect_doc_params(doc)
  delete seen
  n = split(params, list, ",")
  for (i = 1; i <= n; i++) {
    p = parameter_name(list[i])
    if (p == "") continue
    seen[p] = 1
    if (!(p in documented)) report(line, name, "no @param for parameter \"" p "\"")
    else if (documented[p] > 1) report(line, name, "@param \"" p "\" given " documented[p] " times")
  }
  for (p in documented)
    if (!(p in seen)) report(line, name, "@param \"" p "\" names no parameter")
  if (doc !~ /@(return|retval)[ \t]/) report(line, name, "no @return or @retval")
}

BEGIN { in_comment = 0; doc_end = -1; in_decl = 0 }

{
  text = $0
  if (in_decl) {
    decl = decl " " text
    if (index(text, ";")) {
      in_decl = 0
      check_declaration(decl, decl_line, decl_doc, decl_has_doc)
    }
    next
  }
  if (in_comment) {
    comment = comment "\n" text
    if (index(text, "*/")) {
      in_comment = 0
      if (comment_is_doc) { doc = comment; doc_end = NR }
    }
    next
  }
  if (text ~ /^[ \t]*\/\*/) {
    comment_is_doc = (text ~ /^[ \t]*\/\*\*([^*\/]|$)/)
    comment = text
    if (index(substr(text, index(text, "/*") + 2), "*/")) {
      if (comment_is_doc) { doc = comment; doc_end = NR }
    } else {
      in_comment = 1
    }
    next
  }
  if (text ~ /^[ \t]*SPLINK_EXPORT[ \t]/) {
    decl = text
    decl_line = NR
    decl_has_doc = (doc_end == NR - 1)
    decl_doc = decl_has_doc ? doc : ""
    if (index(text, ";")) check_declaration(decl, decl_line, decl_doc, decl_has_doc)
    else in_decl = 1
  }
}

END {
  if (decls == 0) {
    printf "%s: no SPLINK_EXPORT declaration found\n", file
    exit 2
  }
  if (failures) {
    printf "%s: %d gap(s) in the documentation of %d exported declarations\n", file, failures, decls
    exit 1
  }
  printf "%s: all %d exported declarations documented\n", file, decls
}
' "$1"
