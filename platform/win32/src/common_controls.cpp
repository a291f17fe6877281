// comctl32: the tree view and the progress bar, and the initialisation call.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "user_impl.h"

namespace sim::win32 {

namespace {

// Compares handle values over the whole list and never dereferences the handle, so a stale or
// foreign one gives null instead of a bad access. The cost grows with the number of items.
TreeNode* find_node(TreeState& t, LPARAM handle) {
  for (auto& n : t.nodes)
    if (n->handle == static_cast<std::uintptr_t>(handle)) return n.get();
  return nullptr;
}

TreeNode* find_node(TreeState& t, HTREEITEM item) {
  return find_node(t, reinterpret_cast<LPARAM>(item));
}

// Returns the live list that holds n, not a copy: the parent's children, or the roots for a
// top-level item. n must not be null.
std::vector<TreeNode*>& siblings_of(TreeState& t, TreeNode* n) {
  return n->parent ? n->parent->children : t.roots;
}

bool is_expanded(const TreeNode* n) {
  return (n->state & TVIS_EXPANDED) != 0;
}

// Only the ancestors count: one collapsed ancestor hides the item, its own expansion is
// irrelevant, and a root is always visible.
bool is_visible(const TreeNode* n) {
  for (const TreeNode* p = n->parent; p; p = p->parent)
    if (!is_expanded(p)) return false;
  return true;
}

// A flag of 1 lets an item be expandable before it has any children, so that the parent can insert
// them when told of the expansion. A callback flag counts as yes without the parent being asked.
bool has_children(const TreeNode* n) {
  return !n->children.empty() || n->children_flag == 1 || n->children_flag == I_CHILDRENCALLBACK;
}

// Appends in display order, each item before its open subtree. With A open over A1, followed by B,
// the result is A, A1, B; if A is collapsed, A1 is skipped.
void visible_order(const std::vector<TreeNode*>& nodes, std::vector<TreeNode*>* out) {
  for (TreeNode* n : nodes) {
    out->push_back(n);
    if (is_expanded(n)) visible_order(n->children, out);
  }
}

// Clears the structure first, so a null node gives an all-zero item; select_node relies on this to
// report that there is no old or new selection.
void fill_item(const TreeNode* n, TVITEMA* item) {
  *item = {};
  if (!n) return;
  item->mask = TVIF_HANDLE | TVIF_STATE | TVIF_PARAM;
  item->hItem = reinterpret_cast<HTREEITEM>(n->handle);
  item->state = n->state;
  item->stateMask = 0xFFFF;
  item->lParam = n->param;
}

// The end of a string counts as -1, below every character, so a prefix sorts first: "ab" comes
// before "abc". Equal strings reach -1 together and give false, which keeps the order strict. The
// cast to unsigned char is needed because tolower is undefined for negative values other than EOF.
bool less_ignoring_case(const std::string& a, const std::string& b) {
  for (std::size_t i = 0;; ++i) {
    const int x = i < a.size() ? std::tolower(static_cast<unsigned char>(a[i])) : -1;
    const int y = i < b.size() ? std::tolower(static_cast<unsigned char>(b[i])) : -1;
    if (x != y) return x < y;
    if (x < 0) return false;
  }
}

}  // namespace

// ---- tree view ---------------------------------------------------------------------------------

namespace {

// Expands or collapses an item. A person's click on the button, and the first expansion
// asked for with TVM_EXPAND, tell the parent before and after; later TVM_EXPAND calls do not.
bool expand_node(WindowManager::Impl& I, Window* w, TreeNode* n, UINT code, bool by_user) {
  // The low two bits hold the action: 1 collapses, 2 expands, 3 toggles. No action, or an item
  // without children, is a failure.
  const UINT action = code & 3;
  if (action == 0 || !has_children(n)) return false;
  const bool expand = action == TVE_EXPAND || (action == TVE_TOGGLE && !is_expanded(n));
  // An item already in the wanted state counts as success, with no notification.
  if (expand == is_expanded(n)) return true;
  const bool tell = by_user || (expand && !(n->state & TVIS_EXPANDEDONCE));
  NMTREEVIEWA nm{};
  nm.action = expand ? TVE_EXPAND : TVE_COLLAPSE;
  fill_item(n, &nm.itemNew);
  if (tell) {
    nm.hdr.code = TVN_ITEMEXPANDINGA;
    // A nonzero answer vetoes the change, and the item's state is still untouched at this point.
    if (I.notify(w, &nm.hdr)) return false;
  }
  // Collapsing clears only TVIS_EXPANDED. TVIS_EXPANDEDONCE remains, which is what keeps later
  // TVM_EXPAND calls silent.
  if (expand)
    n->state |= TVIS_EXPANDED | TVIS_EXPANDEDONCE;
  else
    n->state &= ~static_cast<UINT>(TVIS_EXPANDED);
  if (tell) {
    // Filled again because the copy from before the change still holds the old state bits.
    fill_item(n, &nm.itemNew);
    nm.hdr.code = TVN_ITEMEXPANDEDA;
    I.notify(w, &nm.hdr);
  }
  return true;
}

// Moves the selection, telling the parent before (it may refuse) and after.
bool select_node(WindowManager::Impl& I, Window* w, TreeNode* n, UINT how) {
  // A null n clears the selection. Choosing the item already selected succeeds without telling the
  // parent.
  TreeState& t = w->tree;
  if (n == t.selected) return true;
  NMTREEVIEWA nm{};
  nm.action = how;
  fill_item(t.selected, &nm.itemOld);
  fill_item(n, &nm.itemNew);
  nm.hdr.code = TVN_SELCHANGINGA;
  if (I.notify(w, &nm.hdr)) return false;
  // The parent's handler may have destroyed the window, so the tree must not be changed after
  // that.
  if (w->destroyed) return false;
  // The item comes into view: its collapsed ancestors open.
  if (n)
    for (TreeNode* p = n->parent; p; p = p->parent)
      if (!is_expanded(p)) expand_node(I, w, p, TVE_EXPAND, false);
  // Read only now, since handlers run by the notifications above may themselves have moved the
  // selection.
  TreeNode* old = t.selected;
  if (old) old->state &= ~static_cast<UINT>(TVIS_SELECTED);
  if (n) n->state |= TVIS_SELECTED;
  t.selected = n;
  // Both items are refilled so that TVN_SELCHANGED shows the new bits: the old item without
  // TVIS_SELECTED, the new one with it.
  fill_item(old, &nm.itemOld);
  fill_item(n, &nm.itemNew);
  nm.hdr.code = TVN_SELCHANGEDA;
  I.notify(w, &nm.hdr);
  return true;
}

}  // namespace

// t.nodes owns every item; the root list, the children lists, the parent links and the selection
// are plain pointers into it. Callers see only handles, which are looked up afresh for each
// message.
LRESULT WindowManager::Impl::tree_procedure(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  TreeState& t = w->tree;
  switch (msg) {
    case TVM_INSERTITEMA: {
      const auto* in = reinterpret_cast<const TVINSERTSTRUCTA*>(lp);
      if (!in) return 0;
      TreeNode* parent = nullptr;
      // A null parent means the same as TVI_ROOT; an unknown handle makes the insertion fail.
      if (in->hParent && in->hParent != TVI_ROOT) {
        parent = find_node(t, in->hParent);
        if (!parent) return 0;
      }
      const TVITEMEXA& item = in->itemex;
      auto node = std::make_unique<TreeNode>();
      node->handle = next_tree_item;
      node->parent = parent;
      // Neither 1 nor the callback value, so has_children goes by the actual children unless the
      // caller supplies a flag below.
      node->children_flag = -2;
      // LPSTR_TEXTCALLBACK is a marker, not the address of a string, and must not be read.
      if ((item.mask & TVIF_TEXT) && item.pszText && item.pszText != LPSTR_TEXTCALLBACKA)
        node->text = item.pszText;
      if (item.mask & TVIF_PARAM) node->param = item.lParam;
      // The selected bit is dropped because only select_node may set it, keeping it in step with
      // t.selected.
      if (item.mask & TVIF_STATE)
        node->state = item.state & item.stateMask & ~static_cast<UINT>(TVIS_SELECTED);
      if (item.mask & TVIF_CHILDREN) node->children_flag = item.cChildren;
      std::vector<TreeNode*>& list = parent ? parent->children : t.roots;
      std::size_t at = list.size();
      if (in->hInsertAfter == TVI_FIRST) {
        at = 0;
      } else if (in->hInsertAfter == TVI_SORT) {
        // Walks past smaller and equal texts, so equal ones keep their insertion order: "b" into
        // a, B, c lands at index 2. This presumes that the list is already sorted.
        at = 0;
        while (at < list.size() && !less_ignoring_case(node->text, list[at]->text)) ++at;
      } else if (in->hInsertAfter && in->hInsertAfter != TVI_LAST) {
        // After a given sibling; an item that is not one fails the insertion.
        TreeNode* after = find_node(t, in->hInsertAfter);
        const auto it = std::find(list.begin(), list.end(), after);
        if (!after || it == list.end()) return 0;
        at = static_cast<std::size_t>(it - list.begin()) + 1;
      }
      // Advanced only after the last failure exit, so a refused insertion uses up no handle.
      next_tree_item += 0x10;
      // Taken before the move, which leaves node empty.
      TreeNode* raw = node.get();
      t.nodes.push_back(std::move(node));
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), raw);
      return static_cast<LRESULT>(raw->handle);
    }
    case TVM_EXPAND: {
      TreeNode* n = find_node(t, lp);
      return n ? expand_node(*this, w, n, static_cast<UINT>(wp), false) : FALSE;
    }
    case TVM_GETNEXTITEM: {
      TreeNode* n = lp ? find_node(t, lp) : nullptr;
      TreeNode* found = nullptr;
      std::vector<TreeNode*> order;
      switch (wp) {
        case TVGN_ROOT:
        // No scroll position is consulted, so the first visible item is simply the first root.
        case TVGN_FIRSTVISIBLE:
          found = t.roots.empty() ? nullptr : t.roots.front();
          break;
        case TVGN_CARET:
          found = t.selected;
          break;
        case TVGN_CHILD:
          if (!lp || reinterpret_cast<HTREEITEM>(lp) == TVI_ROOT)
            found = t.roots.empty() ? nullptr : t.roots.front();
          else if (n && !n->children.empty())
            found = n->children.front();
          break;
        case TVGN_PARENT:
          found = n ? n->parent : nullptr;
          break;
        case TVGN_NEXT:
        case TVGN_PREVIOUS:
          if (n) {
            std::vector<TreeNode*>& list = siblings_of(t, n);
            const auto it = std::find(list.begin(), list.end(), n);
            if (wp == TVGN_NEXT && it + 1 != list.end()) found = *(it + 1);
            if (wp == TVGN_PREVIOUS && it != list.begin()) found = *(it - 1);
          }
          break;
        case TVGN_NEXTVISIBLE:
        case TVGN_PREVIOUSVISIBLE:
          // A hidden item is not in the visible order: without this test the search could return
          // end(), and it + 1 would step beyond it.
          if (n && is_visible(n)) {
            visible_order(t.roots, &order);
            const auto it = std::find(order.begin(), order.end(), n);
            if (wp == TVGN_NEXTVISIBLE && it + 1 != order.end()) found = *(it + 1);
            if (wp == TVGN_PREVIOUSVISIBLE && it != order.begin()) found = *(it - 1);
          }
          break;
        case TVGN_LASTVISIBLE:
          visible_order(t.roots, &order);
          found = order.empty() ? nullptr : order.back();
          break;
        default:
          break;
      }
      return found ? static_cast<LRESULT>(found->handle) : 0;
    }
    case TVM_SELECTITEM: {
      // Only the low byte selects the command. Commands other than the caret one are accepted and
      // change nothing.
      if ((wp & 0xFF) != TVGN_CARET) return TRUE;
      TreeNode* n = nullptr;
      // A zero handle clears the selection, whereas an unknown one fails.
      if (lp) {
        n = find_node(t, lp);
        if (!n) return FALSE;
      }
      return select_node(*this, w, n, TVC_UNKNOWN);
    }
    case TVM_GETITEMA: {
      auto* item = reinterpret_cast<TVITEMA*>(lp);
      TreeNode* n = item ? find_node(t, item->hItem) : nullptr;
      if (!n) return FALSE;
      if ((item->mask & TVIF_TEXT) && item->pszText && item->cchTextMax > 0) {
        // cchTextMax includes the terminator: "Hello" with room for 4 gives "Hel" and a zero. The
        // test for a positive size above keeps the subtraction from going below zero.
        const std::size_t k = std::min<std::size_t>(n->text.size(), item->cchTextMax - 1);
        std::memcpy(item->pszText, n->text.data(), k);
        item->pszText[k] = '\0';
      }
      if (item->mask & TVIF_STATE) item->state = n->state & item->stateMask;
      if (item->mask & TVIF_PARAM) item->lParam = n->param;
      if (item->mask & TVIF_CHILDREN) item->cChildren = has_children(n) ? 1 : 0;
      return TRUE;
    }
    case TVM_SETITEMA: {
      const auto* item = reinterpret_cast<const TVITEMA*>(lp);
      TreeNode* n = item ? find_node(t, item->hItem) : nullptr;
      if (!n) return FALSE;
      if ((item->mask & TVIF_TEXT) && item->pszText && item->pszText != LPSTR_TEXTCALLBACKA)
        n->text = item->pszText;
      if (item->mask & TVIF_PARAM) n->param = item->lParam;
      if (item->mask & TVIF_CHILDREN) n->children_flag = item->cChildren;
      if (item->mask & TVIF_STATE) {
        // Bits outside the mask keep their value: state 0x22 with mask 0x20 and new state 0
        // becomes 0x02, collapsed but still selected. No notification is sent.
        const UINT mask = item->stateMask & ~static_cast<UINT>(TVIS_SELECTED);
        n->state = (n->state & ~mask) | (item->state & mask);
      }
      return TRUE;
    }
    case TVM_GETCOUNT:
      return static_cast<LRESULT>(t.nodes.size());
    case TVM_GETITEMSTATE: {
      TreeNode* n = find_node(t, static_cast<LPARAM>(wp));
      return n ? static_cast<LRESULT>(n->state & static_cast<UINT>(lp)) : 0;
    }
    case kInputTreeClick: {
      // A click on an item's label: focus, selection (by mouse), then the click itself.
      TreeNode* n = find_node(t, static_cast<LPARAM>(wp));
      if (!n || !is_visible(n)) return 0;
      set_focus(w);
      // Changing the focus can run handlers that destroy the window, hence a check after each step
      // that may call out.
      if (w->destroyed) return 0;
      select_node(*this, w, n, TVC_BYMOUSE);
      if (w->destroyed) return 0;
      NMHDR click{};
      click.code = NM_CLICK;
      notify(w, &click);
      return 0;
    }
    case kInputTreeToggle: {
      TreeNode* n = find_node(t, static_cast<LPARAM>(wp));
      if (!n || !is_visible(n)) return 0;
      // Recorded before the toggle. The search below starts at the parent of the selected item, so
      // collapsing the selected item itself leaves the selection alone.
      const bool collapsing = is_expanded(n);
      if (!expand_node(*this, w, n, TVE_TOGGLE, true)) return 0;
      // Collapsing over the selection moves it to the item that hides it.
      if (collapsing && !is_expanded(n))
        for (TreeNode* s = t.selected ? t.selected->parent : nullptr; s; s = s->parent)
          if (s == n) {
            select_node(*this, w, n, TVC_BYMOUSE);
            break;
          }
      return 0;
    }
    case WM_SETFOCUS: {
      NMHDR h{};
      h.code = NM_SETFOCUS;
      notify(w, &h);
      // A tree that gets the keyboard with nothing selected selects its first visible item.
      if (!w->destroyed && !t.selected && !t.roots.empty())
        select_node(*this, w, t.roots.front(), TVC_UNKNOWN);
      return 0;
    }
    case WM_KILLFOCUS: {
      NMHDR h{};
      h.code = NM_KILLFOCUS;
      notify(w, &h);
      return 0;
    }
    default:
      return default_procedure(w, msg, wp, lp);
  }
}

// ---- progress bar ------------------------------------------------------------------------------

LRESULT WindowManager::Impl::progress_procedure(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  ProgressState& b = w->bar;
  // The position always lies inside the range.
  auto clamp_position = [&b] {
    // The lower bound is tested last and wins if the range is reversed: with low 100 and high 0,
    // any position ends at 100.
    if (b.position > b.high) b.position = b.high;
    if (b.position < b.low) b.position = b.low;
  };
  // Each bound is cut to 16 bits for the return value, so a high of 70000 is reported as 4464;
  // PBM_GETRANGE gives full values.
  auto previous_range = [&b] { return MAKELRESULT(LOWORD(b.low), LOWORD(b.high)); };
  switch (msg) {
    case PBM_SETRANGE: {
      const LRESULT previous = previous_range();
      // The words are unsigned, so this message can only set bounds from 0 to 65535.
      b.low = LOWORD(lp);
      b.high = HIWORD(lp);
      clamp_position();
      return previous;
    }
    case PBM_SETRANGE32: {
      const LRESULT previous = previous_range();
      // Going through the signed INT_PTR recovers a negative bound from the unsigned WPARAM.
      b.low = static_cast<int>(static_cast<INT_PTR>(wp));
      b.high = static_cast<int>(lp);
      clamp_position();
      return previous;
    }
    case PBM_GETRANGE: {
      // The structure is optional; the return value is chosen by wParam, nonzero for the low bound
      // and zero for the high one.
      if (auto* r = reinterpret_cast<PBRANGE*>(lp)) {
        r->iLow = b.low;
        r->iHigh = b.high;
      }
      return wp ? b.low : b.high;
    }
    case PBM_SETPOS: {
      const int previous = b.position;
      b.position = static_cast<int>(static_cast<INT_PTR>(wp));
      clamp_position();
      return previous;
    }
    case PBM_DELTAPOS: {
      const int previous = b.position;
      // Unlike PBM_STEPIT this does not wrap: in a range of 0 to 100, 95 plus 10 stops at 100, and
      // the answer is the earlier 95.
      b.position += static_cast<int>(static_cast<INT_PTR>(wp));
      clamp_position();
      return previous;
    }
    case PBM_SETSTEP: {
      const int previous = b.step;
      b.step = static_cast<int>(static_cast<INT_PTR>(wp));
      return previous;
    }
    case PBM_STEPIT: {
      const int previous = b.position;
      // In a range of 0 to 100, position 95 with step 10 reaches 105 and restarts at 0, not at 5.
      // Landing exactly on 100 stays there.
      b.position += b.step;
      // Past the maximum the bar starts over from the beginning; below the minimum it stops.
      if (b.position > b.high) b.position = b.low;
      clamp_position();
      return previous;
    }
    case PBM_GETPOS:
      return b.position;
    default:
      return default_procedure(w, msg, wp, lp);
  }
}

}  // namespace sim::win32

using namespace sim::win32;

extern "C" {

BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce) {
  // The size must match exactly; a null or mismatched structure fails without setting the last
  // error.
  if (!picce || picce->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
  if (Desktop* d = Desktop::current()) {
    std::uint32_t error = 0;
    // Lets the simulated desktop make this call fail on demand. A zero error code leaves the last
    // error as it was, and without a current desktop the check is skipped.
    if (d->faults().hit(Fault::InitCommonControlsEx, &error)) {
      if (error) set_last_error(error);
      return FALSE;
    }
  }
  // The classes were registered when the library loaded; nothing is left to do.
  return TRUE;
}

void WINAPI InitCommonControls(void) {}

}  // extern "C"
