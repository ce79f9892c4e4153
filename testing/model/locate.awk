# Prints "<first line>-<last line>" of the definition of `name` (with
# `name` = "f", "Class::f" or "Class::~Class") in the file read, or nothing.
# Comments, string and character literals are blanked first, so neither a
# comment nor a literal can name the function or unbalance the braces. A
# definition is a line that names the function followed by "(", at column 0
# (a free function or an out-of-class member), or indented within the body
# of `class Class` / `struct Class` (a member defined in its class); its
# header must reach "{" before any ";" (so a declaration never stands in),
# and it ends where that brace closes.
function clean(s,    out, i, c, n) {
    out = ""; n = length(s)
    for (i = 1; i <= n; i++) {
        c = substr(s, i, 1)
        if (incomment) {
            if (c == "*" && substr(s, i + 1, 1) == "/") { incomment = 0; i++ }
            out = out " "
            continue
        }
        if (quote != "") {
            if (c == "\\") { i++; out = out "  "; continue }
            if (c == quote) { quote = ""; out = out c } else out = out " "
            continue
        }
        if (c == "/" && substr(s, i + 1, 1) == "/") break
        if (c == "/" && substr(s, i + 1, 1) == "*") { incomment = 1; i++; out = out "  "; continue }
        if (c == "\"" || c == "'") { quote = c; out = out c; continue }
        out = out c
    }
    return out
}
# Whether `who` is what the first "(" of `text` follows (spaces allowed),
# with no identifier character, ".", ">" or ":" before it: the name a
# definition's header declares, not a call inside some other line.
function names(text, who,    open, head, before) {
    open = index(text, "(")
    if (open == 0) return 0
    head = substr(text, 1, open - 1)
    sub(/[ \t]+$/, "", head)
    if (length(head) < length(who) || substr(head, length(head) - length(who) + 1) != who) return 0
    before = substr(head, length(head) - length(who), 1)
    return length(head) == length(who) || before !~ /[A-Za-z0-9_.>:]/
}
BEGIN {
    split(name, part, "::")
    member = part[length(part)]
    klass = length(part) > 1 ? part[length(part) - 1] : ""
    state = "look"
}
{
    raw[NR] = $0
    text[NR] = clean($0)
}
END {
    depth = 0; classDepth = -1
    for (l = 1; l <= NR; l++) {
        t = text[l]
        candidate = 0
        if (t ~ /^[A-Za-z_~]/ && names(t, name)) candidate = 1
        else if (classDepth >= 0 && depth == classDepth + 1 && t ~ /^[ \t]/ && names(t, member)) candidate = 1
        if (candidate && (end = definition(l)) > 0) { print l "-" end; exit 0 }
        if (klass != "" && classDepth < 0 && t ~ ("(class|struct)[ \t]+" klass "([ \t:{]|$)")) {
            if (opensBefore(l)) classDepth = depth
        }
        depth += gsub(/\{/, "{", t) - gsub(/\}/, "}", t)
        if (classDepth >= 0 && depth <= classDepth && t ~ /\}/) classDepth = -1
    }
}
# Whether a "{" comes before any ";" from line l on.
function opensBefore(l,    k, s, b, e) {
    for (k = l; k <= NR && k < l + 20; k++) {
        s = text[k]
        b = index(s, "{"); e = index(s, ";")
        if (b > 0 && (e == 0 || b < e)) return 1
        if (e > 0) return 0
    }
    return 0
}
# The last line of the definition whose header starts at line l, or 0 when
# it is no definition.
function definition(l,    k, s, b, e, i, c, d, started) {
    if (!opensBefore(l)) return 0
    d = 0; started = 0
    for (k = l; k <= NR; k++) {
        s = text[k]
        for (i = 1; i <= length(s); i++) {
            c = substr(s, i, 1)
            if (c == "{") { d++; started = 1 }
            else if (c == "}") { d--; if (started && d == 0) return k }
        }
    }
    return 0
}
