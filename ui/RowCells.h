#pragma once
// The list's cells of a DTU, made from what the core says of it.
#include <array>
#include <string>

#include "app/registry/Registry.h"

// Sub-item columns after the caption (Device No.).
enum RowCol { ColOn, ColAddress, ColLastLogon, ColTx, ColRx, ColController, ColComment, ColCount };

// The caption first, then the sub-items.
using RowCells = std::array<std::string, ColCount + 1>;

RowCells rowCells(const Row& r);
// The rows' facts that the cells show are the same.
bool sameCells(const Row& a, const Row& b);
