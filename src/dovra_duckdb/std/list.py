from ..relationship import FunctionCallExpression


def list_value(*args):
    """Constructs a list containing the provided arguments."""
    return FunctionCallExpression("list_value", list(args))


def list_append(list_expr, element):
    """Appends an element to a list."""
    return FunctionCallExpression("list_append", [list_expr, element])


def list_prepend(element, list_expr):
    """Prepends an element to a list."""
    return FunctionCallExpression("list_prepend", [element, list_expr])


def list_concat(list1, list2):
    """Concatenates two lists."""
    return FunctionCallExpression("list_concat", [list1, list2])


def list_slice(list_expr, start, end):
    """Returns a slice of the list from start index to end index."""
    return FunctionCallExpression("list_slice", [list_expr, start, end])


def list_sort(list_expr):
    """Sorts the elements of a list."""
    return FunctionCallExpression("list_sort", [list_expr])


def list_distinct(list_expr):
    """Removes duplicate elements from a list."""
    return FunctionCallExpression("list_distinct", [list_expr])


def list_filter(list_expr, lambda_expr):
    """Filters list elements using a lambda expression."""
    return FunctionCallExpression("list_filter", [list_expr, lambda_expr])


def list_contains(list_expr, element):
    """Checks if a list contains the specified element."""
    return FunctionCallExpression("list_contains", [list_expr, element])


def list_position(list_expr, element):
    """Returns the 1-based index of the first occurrence of element in list, or 0/NULL if not found."""
    return FunctionCallExpression("list_position", [list_expr, element])


def list_reverse(list_expr):
    """Reverses the order of elements in a list."""
    return FunctionCallExpression("list_reverse", [list_expr])


def list_transform(list_expr, lambda_expr):
    """Transforms list elements using a lambda expression."""
    return FunctionCallExpression("list_transform", [list_expr, lambda_expr])


def list_reduce(list_expr, lambda_expr):
    """Reduces/folds list elements to a single value using a lambda expression."""
    return FunctionCallExpression("list_reduce", [list_expr, lambda_expr])


def list_dot_product(list1, list2):
    """Computes the dot product of two numeric vectors."""
    return FunctionCallExpression("list_dot_product", [list1, list2])


def list_inner_product(list1, list2):
    """Computes the inner product of two numeric vectors."""
    return FunctionCallExpression("list_inner_product", [list1, list2])


def list_cosine_similarity(list1, list2):
    """Computes the cosine similarity between two numeric vectors."""
    return FunctionCallExpression("list_cosine_similarity", [list1, list2])


def list_distance(list1, list2):
    """Computes the Cartesian L2 distance between two numeric vectors."""
    return FunctionCallExpression("list_distance", [list1, list2])
