#!/usr/bin/env node
"use strict";
// Simulated PTM weighing controller: one Float node ActualValue with the current weight.
// Control lines on stdin: value <number>, status.
const { main, addVariable } = require("./common");

const usage = `usage: node ptm.js [options]
  --value X         current weight (default 1234.5)`;

const defaults = { productName: "PTM", value: "1234.5" };

const nodes = { ActualValue: "PTM.ActualValue" };

function build(namespace, folder, opts) {
  const state = { value: Number(opts.value) };
  addVariable(namespace, folder, nodes.ActualValue, "Float", state, "value");
  const command = (line) => {
    const [verb, arg] = line.split(/\s+/, 2);
    if (verb === "value") {
      if (arg === undefined || Number.isNaN(Number(arg))) throw new Error(`not a number: ${arg}`);
      state.value = Number(arg);
      return undefined;
    }
    if (verb === "status") return JSON.stringify(state);
    throw new Error(`unknown command ${verb}`);
  };
  return { nodes, command, verbs: ["value", "status"] };
}

const part = { usage, defaults, build };
module.exports = part;

if (require.main === module) main([part]);
