//===----------------------------------------------------------------------===//
// lumo: the pass that makes a navigation named twice one variable
//
// Each time a program reads a navigation such as `Person.dept` the library makes a fresh variable of the target
// concept. Through a key column of the source's own row a navigation reaches at most one entity, so two such
// variables with the same path stand for the same entity: they are made one, and the navigation joins once (two
// optional ones too, which reach that entity or both none; an optional one and a required one stay apart). A
// projected member and the same member as a grouping key are then one column. The arms of a disjunction share
// them too: an arm holds only where its navigation reaches an entity, the same one in every arm. Variables that a
// negation or a case arm's conditions read are left as they are: those quantify their own variables. Case arms that
// read the same navigation through a key (one chain written twice) share it, as they test the one entity it
// reaches, unless a negation outside the arms reads it. A navigation through a bridge (a many-valued relationship) reaches one entity per row of
// the bridge's one join, so two of its variables with the same path that only the query's own rows read are one as
// well, and the navigations on from them (a friend's friend) join once. Each member of a set operation is a query of
// its own and is merged as one.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ast/node.hpp"
#include "lumo/catalog/catalog.hpp"

namespace lumo {

void MergeRepeatedNavigations(AstNode &root, const Catalog &catalog);

} // namespace lumo
