"""String functions. Each builds one function-call node that the companion extension maps to SQL by its name."""
from ..relationship import FunctionCallExpression


def _cast_date_like_to_varchar(expr):
    # LIKE, ILIKE and GLOB take text only: a Date or DateTime property is matched against its text form.
    prop = getattr(expr, "prop_obj", None)
    if prop is None:
        return expr
    target_type = getattr(prop, "target_type", None)
    if target_type is None:
        return expr
    if hasattr(target_type, "name"):
        type_name = target_type.name
    elif isinstance(target_type, str):
        type_name = target_type
    else:
        return expr
    if type_name in ("Date", "DateTime"):
        try:
            from .numbers import cast
        except ImportError:
            return FunctionCallExpression("cast", [expr, "VARCHAR"])
        return cast(expr, "VARCHAR")
    return expr


def length(expr):
    """Length of the string."""
    return FunctionCallExpression("length", [expr])


def lower(expr):
    """The string in lower case."""
    return FunctionCallExpression("lower", [expr])


def upper(expr):
    """The string in upper case."""
    return FunctionCallExpression("upper", [expr])


def strip(expr):
    """The string without whitespace at either end."""
    return FunctionCallExpression("strip", [expr])


def concat(expr1, expr2):
    """The two strings one after the other."""
    return FunctionCallExpression("concat", [expr1, expr2])


def join(exprs, separator):
    """The strings of a list joined, with the separator between them."""
    return FunctionCallExpression("join", [exprs, separator])


def replace(expr, old, new):
    """The string with occurrences of `old` replaced by `new`."""
    return FunctionCallExpression("replace", [expr, old, new])


def like(expr, pattern):
    """SQL LIKE pattern match."""
    return FunctionCallExpression("like", [_cast_date_like_to_varchar(expr), pattern])


def startswith(expr, prefix):
    """True when the string begins with `prefix`."""
    return FunctionCallExpression("startswith", [expr, prefix])


def endswith(expr, suffix):
    """True when the string ends with `suffix`."""
    return FunctionCallExpression("endswith", [expr, suffix])


def split_part(expr, delim, part):
    """Piece number `part`, counted from 1, of the string split at `delim`."""
    return FunctionCallExpression("split_part", [expr, delim, part])


def contains(expr, search_expr):
    """True when the string contains `search_expr`."""
    return FunctionCallExpression("contains", [expr, search_expr])


def substring(expr, start, length=None):
    """`length` characters from position `start` (counted from 1); to the end when `length` is left out."""
    args = [expr, start]
    if length is not None:
        args.append(length)
    return FunctionCallExpression("substring", args)


def levenshtein(expr1, expr2):
    """Levenshtein edit distance between the two strings."""
    return FunctionCallExpression("levenshtein", [expr1, expr2])


def split(expr, delim):
    """The list of pieces of the string split at `delim`."""
    return FunctionCallExpression("split", [expr, delim])


def regex_match(expr, pattern):
    """True when some part of the string matches the regular expression."""
    return FunctionCallExpression("regex_match", [expr, pattern])


def soundex(expr):
    """The Soundex code of the string."""
    return FunctionCallExpression("soundex", [expr])


def instr(string, substring):
    """Position (from 1) of the first occurrence of `substring`; 0 when it does not occur."""
    return FunctionCallExpression("instr", [string, substring])


def left(string, count):
    """The first `count` characters."""
    return FunctionCallExpression("left", [string, count])


def right(string, count):
    """The last `count` characters."""
    return FunctionCallExpression("right", [string, count])


def lpad(string, width, pad_string=" "):
    """The string filled on the left with `pad_string` up to `width`."""
    return FunctionCallExpression("lpad", [string, width, pad_string])


def rpad(string, width, pad_string=" "):
    """The string filled on the right with `pad_string` up to `width`."""
    return FunctionCallExpression("rpad", [string, width, pad_string])


def _trim(name, string, characters):
    args = [string]
    if characters is not None:
        args.append(characters)
    return FunctionCallExpression(name, args)


def trim(string, characters=None):
    """Whitespace (or every character of `characters`) removed from both ends."""
    return _trim("trim", string, characters)


def ltrim(string, characters=None):
    """As trim, at the left end only."""
    return _trim("ltrim", string, characters)


def rtrim(string, characters=None):
    """As trim, at the right end only."""
    return _trim("rtrim", string, characters)


def md5(string):
    """MD5 digest of the string as 32 hexadecimal characters."""
    return FunctionCallExpression("md5", [string])


def sha256(string):
    """SHA-256 digest of the string as 64 hexadecimal characters."""
    return FunctionCallExpression("sha256", [string])


def reverse(string):
    """The characters in reverse order."""
    return FunctionCallExpression("reverse", [string])


def repeat(string, count):
    """The string repeated `count` times."""
    return FunctionCallExpression("repeat", [string, count])


def ascii(string):
    """Numeric code of the first character."""
    return FunctionCallExpression("ascii", [string])


def chr(code):
    """The character with that numeric code."""
    return FunctionCallExpression("chr", [code])


def ilike(expr, pattern):
    """LIKE pattern match that ignores case."""
    return FunctionCallExpression("ilike", [_cast_date_like_to_varchar(expr), pattern])


def glob(expr, pattern):
    """Match against a file-system-style glob pattern."""
    return FunctionCallExpression("glob", [_cast_date_like_to_varchar(expr), pattern])
