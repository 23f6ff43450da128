"""The node-kind table of the AST text is lumo's `NodeKind`, name for name and number for number."""
import re
from pathlib import Path

from dovra_duckdb.compiler.ast_kinds import NodeKind, const, node

_NODE_HPP = Path(__file__).resolve().parents[1] / "lumo" / "include" / "lumo" / "ast" / "node.hpp"


def _header_kinds():
    text = _NODE_HPP.read_text()
    body = re.search(r"enum class NodeKind\s*:\s*uint32_t\s*\{(.*?)\};", text, re.S)
    assert body is not None, "NodeKind not found in node.hpp"
    return {name: int(number) for name, number in re.findall(r"^\s*([A-Z_]+)\s*=\s*(\d+)\s*,", body.group(1), re.M)}


def test_node_kinds_match_the_extension_header():
    assert _header_kinds() == {kind.name: kind.value for kind in NodeKind}


def test_no_serialiser_writes_a_kind_number_by_hand():
    package = Path(__file__).resolve().parents[1] / "src" / "dovra_duckdb"
    written = [path.relative_to(package).as_posix() for path in package.rglob("*.py")
               if path.name != "ast_kinds.py" and re.search(r"""["']\[\d+,(?! )""", path.read_text())]
    assert written == []


def test_node_and_constant_forms():
    assert node(NodeKind.QUERY, "", "", const("1")) == "[9,,,[5,,1]]"
    assert node(NodeKind.MEMBER, "name", "p", comma=False) == "[1,name,p]"
    assert const("true", "optional") == "[5,optional,true]"
