# The compiler package: the compile driver and the AST helpers that most of the library reaches through it.
# `main` loads nothing but `re` at import time; importing this package still loads the whole library, since Python
# imports its parent package, `dovra_duckdb`, first.
from .main import compile_query
from .utils import get_pk_column, get_alias, get_table_name_with_alias, AliasWrapper, get_projection_columns
