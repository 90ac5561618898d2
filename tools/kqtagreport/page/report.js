(function () {
  "use strict";
  document.documentElement.className = "js";
  var table = document.getElementById("folders");
  if (!table) return;
  var body = table.tBodies[0];
  var rows = Array.prototype.slice.call(body.rows);
  var heads = table.tHead.rows[0].cells;
  var filter = document.getElementById("folder-filter");
  var count = document.getElementById("folder-count");
  function value(row, column, numeric) {
    var cell = row.cells[column];
    return numeric ? Number(cell.getAttribute("data-v")) : cell.textContent;
  }
  function sortBy(column) {
    var head = heads[column];
    var ascending = head.getAttribute("aria-sort") !== "ascending";
    var numeric = head.hasAttribute("data-numeric");
    for (var i = 0; i < heads.length; i++) heads[i].removeAttribute("aria-sort");
    head.setAttribute("aria-sort", ascending ? "ascending" : "descending");
    rows.sort(function (a, b) {
      var x = value(a, column, numeric), y = value(b, column, numeric);
      var order = numeric ? x - y : (x < y ? -1 : x > y ? 1 : 0);
      return ascending ? order : -order;
    });
    rows.forEach(function (row) { body.appendChild(row); });
  }
  Array.prototype.forEach.call(heads, function (head, column) {
    var button = head.querySelector("button");
    if (button) button.addEventListener("click", function () { sortBy(column); });
  });
  function applyFilter() {
    var query = filter.value.toLowerCase();
    var shown = 0;
    rows.forEach(function (row) {
      var hit = row.cells[0].textContent.toLowerCase().indexOf(query) >= 0;
      if (row.hidden === hit) row.hidden = !hit;
      if (hit) shown++;
    });
    count.textContent = shown + " of " + rows.length + " folders";
  }
  filter.addEventListener("input", applyFilter);
  count.textContent = rows.length + " of " + rows.length + " folders";
})();
