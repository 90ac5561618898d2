// Checks style sheets: syntax errors, unknown properties and values that do not fit their
// property's grammar. Prints file:line:column: message for each; exit status 1 if any.
// Usage: node scripts/lint-page-css.js FILE...
"use strict";
const fs = require("fs");
const csstree = require("css-tree");

let problems = 0;
for (const file of process.argv.slice(2)) {
  const say = (line, column, message) => {
    problems++;
    console.log(`${file}:${line}:${column}: ${message}`);
  };
  const sheet = csstree.parse(fs.readFileSync(file, "utf8"), {
    positions: true,
    onParseError: (error) => say(error.line, error.column, error.message),
  });
  csstree.walk(sheet, {
    visit: "Declaration",
    enter(node) {
      // A custom property takes any value, and one that holds var() is known only in the browser.
      if (node.property.startsWith("--") || csstree.find(node.value, (part) => part.type === "Function" && part.name === "var"))
        return;
      const match = csstree.lexer.matchDeclaration(node);
      if (match.error) say(node.loc.start.line, node.loc.start.column, `${node.property}: ${match.error.message.split("\n")[0]}`);
    },
  });
}
process.exit(problems ? 1 : 0);
