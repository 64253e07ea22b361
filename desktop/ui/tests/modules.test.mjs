// The page's sources: ES modules in ../src that the build bundles into one script. Their
// imports form no circle (a circle makes the order in which modules run depend on which one
// is reached first), and every module is reached from the entry, main.js.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

const SRC = new URL("../src/", import.meta.url).pathname;

function imports() {
  const graph = new Map();
  for (const file of fs.readdirSync(SRC).filter((f) => f.endsWith(".js")).sort()) {
    const text = fs.readFileSync(path.join(SRC, file), "utf8");
    const targets = [...text.matchAll(/^\s*(?:import|export)\s[^;]*?\bfrom\s+"\.\/([^"]+)"/gms)].map((m) => m[1]);
    graph.set(file, targets);
  }
  return graph;
}

test("the modules import each other without a circle, and all are reached from main.js", () => {
  const graph = imports();
  assert.ok(graph.has("main.js"));
  for (const [file, targets] of graph) {
    for (const t of targets) assert.ok(graph.has(t), `${file} imports ${t}, which is not there`);
  }
  const circles = [];
  const state = new Map(); // 1: on the current path, 2: done
  const visit = (file, trail) => {
    state.set(file, 1);
    for (const next of graph.get(file)) {
      if (state.get(next) === 1) circles.push([...trail.slice(trail.indexOf(next)), file, next].join(" -> "));
      else if (!state.has(next)) visit(next, [...trail, file]);
    }
    state.set(file, 2);
  };
  visit("main.js", []);
  for (const file of graph.keys()) if (!state.has(file)) visit(file, []);
  assert.deepEqual(circles, []);
  const reached = new Set();
  const walk = (file) => { if (!reached.has(file)) { reached.add(file); graph.get(file).forEach(walk); } };
  walk("main.js");
  assert.deepEqual([...graph.keys()].filter((f) => !reached.has(f)), []);
});
