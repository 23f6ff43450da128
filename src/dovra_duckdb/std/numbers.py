from ..relationship import FunctionCallExpression

PUBLIC_NAMES = (
    "hash", "cast", "try_cast", "parse_uuid", "uuid_to_string", "parse_float", "parse_int64", "parse_int128",
    "decimal", "parse_decimal", "precision", "scale", "digits_to_bits", "size", "is_number", "parse",
)


def hash(val):
    """Computes a hash of val."""
    return FunctionCallExpression("hash", [val])


def cast(val, type_name):
    """Casts val to the given SQL type name (e.g. cast(x, "INTEGER"))."""
    return FunctionCallExpression("cast", [val, type_name])


def try_cast(val, type_name):
    """Casts val to the given SQL type name, returning NULL instead of
    raising if the cast fails (e.g. try_cast(x, "INTEGER"))."""
    return FunctionCallExpression("try_cast", [val, type_name])


def parse_uuid(val):
    """Parses a string into a UUID value, or NULL on failure."""
    return FunctionCallExpression("parse_uuid", [val])


def uuid_to_string(val):
    """Converts a UUID value to its string representation."""
    return FunctionCallExpression("uuid_to_string", [val])


def float(val):
    """Casts val to a floating-point (DOUBLE) value."""
    return FunctionCallExpression("float", [val])


def parse_float(val):
    """Parses a string into a floating-point (DOUBLE) value, or NULL on failure."""
    return FunctionCallExpression("parse_float", [val])


def parse_int64(val):
    """Parses a string into a 64-bit integer, or NULL on failure."""
    return FunctionCallExpression("parse_int64", [val])


def parse_int128(val):
    """Parses a string into a 128-bit integer, or NULL on failure."""
    return FunctionCallExpression("parse_int128", [val])


def decimal(val, precision, scale):
    """Casts val to a DECIMAL(precision, scale) value."""
    return FunctionCallExpression("decimal", [val, precision, scale])


def parse_decimal(val, precision, scale):
    """Parses a string into a DECIMAL(precision, scale) value, or NULL on failure."""
    return FunctionCallExpression("parse_decimal", [val, precision, scale])


def _decimal_type_params(number_concept):
    """The (precision, scale) of the Number.size(P, S)-typed property behind `number_concept`."""
    import re

    prop = getattr(number_concept, "prop_obj", None)
    target_type = None if prop is None else getattr(prop, "target_type", None)
    type_text = target_type if isinstance(target_type, str) else getattr(target_type, "name", None)
    if not type_text:
        raise ValueError(
            "precision()/scale()/size()/is_number() require a property reference declared via "
            "Number.size(precision, scale)"
        )
    match = re.match(r"Number\.size\((\d+),\s*(\d+)\)", type_text)
    if match is None:
        raise ValueError(f"Expected a Number.size(precision, scale)-typed property, got type {type_text!r}")
    return int(match.group(1)), int(match.group(2))


def precision(number_concept):
    """The declared precision (total digits) of a Number.size(P, S)-typed property."""
    return _decimal_type_params(number_concept)[0]


def scale(number_concept):
    """The declared scale (digits after the point) of a Number.size(P, S)-typed property."""
    return _decimal_type_params(number_concept)[1]


def digits_to_bits(num_digits):
    """The number of bits that hold num_digits decimal digits."""
    import math

    return math.ceil(num_digits * 3.321928094887362)


def size(number_concept):
    """The number of bits that hold the declared precision of a Number.size(P, S)-typed property."""
    return digits_to_bits(precision(number_concept))


def is_number(number_concept):
    """True when the property was declared with Number.size(P, S)."""
    try:
        _decimal_type_params(number_concept)
    except ValueError:
        return False
    return True


def parse(value, number_concept):
    """Parses a string value as a number, using the precision and scale of another Number.size(...)-typed
    property (e.g. numbers.parse("999.99", Product.price))."""
    p, s = _decimal_type_params(number_concept)
    return parse_decimal(value, p, s)


def raw_source(lang, source):
    """SQL written by the query's author, placed into the compiled query as one expression."""
    if str(lang).lower() != "sql":
        raise ValueError(f'raw_source(): lumo only understands lang="sql", got {lang!r}')
    return FunctionCallExpression("raw_source", [source])
