#!/usr/bin/env node
"use strict";
// Simulated SIWAREX weighing controller. The gateway resets RequestStatus to 0, then
// writes 10; the controller answers 20 (in progress) and, after --delay ms, stores the
// result text in Weight and the protocol number in IdProtocol and sets 30, or sets 40
// with ErrorCode (mode reject), or stays at 20 (mode silent), or refuses the write of
// 10 (mode refuse). ActualWeightValue holds the current weight as text.
//
// Control lines on stdin: mode ok|reject|silent|refuse, result <text>, error-code <n>,
// actual <text>, delay <ms>, protocol <n>, status.
const { main, addVariable, StatusCodes } = require("./common");

const usage = `usage: node siwarex.js [options]
  --mode M          ok, reject, silent or refuse (default ok)
  --result T        result text (default "B;1500.5;kg;T;0")
  --error-code N    error code on rejection (default 7)
  --actual T        ActualWeightValue text (default 812.4)
  --delay MS        time from 20 to the answer (default 300)
  --protocol N      next protocol number (default 1001)`;

const defaults = {
  productName: "Siwarex",
  mode: "ok",
  result: "B;1500.5;kg;T;0",
  "error-code": "7",
  actual: "812.4",
  delay: "300",
  protocol: "1001",
};

const nodes = {
  RequestStatus: "Siwarex.RequestStatus",
  IdProtocol: "Siwarex.IdProtocol",
  Weight: "Siwarex.Weight",
  ActualWeightValue: "Siwarex.ActualWeightValue",
  ErrorCode: "Siwarex.ErrorCode",
};

function build(namespace, folder, opts) {
  const cfg = {
    mode: opts.mode,
    result: opts.result,
    errorCode: Number(opts["error-code"]),
    delay: Number(opts.delay),
    nextProtocol: Number(opts.protocol),
  };
  const state = { status: 0, idProtocol: 0, weight: "", actual: opts.actual, errorCode: 0 };
  let timer = null;

  const onStatusWrite = (value) => {
    if (value === 10 && cfg.mode === "refuse") return StatusCodes.BadNotWritable;
    if (value !== 10) return undefined;
    if (timer) clearTimeout(timer);
    state.status = 20;
    console.log("request received");
    if (cfg.mode === "silent") return StatusCodes.Good;
    timer = setTimeout(() => {
      timer = null;
      if (cfg.mode === "reject") {
        state.errorCode = cfg.errorCode;
        state.status = 40;
        console.log(`request rejected with error code ${cfg.errorCode}`);
      } else {
        state.weight = cfg.result;
        state.idProtocol = cfg.nextProtocol++;
        state.status = 30;
        console.log(`request answered: protocol ${state.idProtocol} result ${state.weight}`);
      }
    }, cfg.delay);
    return StatusCodes.Good;
  };

  addVariable(namespace, folder, nodes.RequestStatus, "UInt16", state, "status", onStatusWrite);
  addVariable(namespace, folder, nodes.IdProtocol, "UInt32", state, "idProtocol");
  addVariable(namespace, folder, nodes.Weight, "String", state, "weight");
  addVariable(namespace, folder, nodes.ActualWeightValue, "String", state, "actual");
  addVariable(namespace, folder, nodes.ErrorCode, "UInt16", state, "errorCode");

  const command = (line) => {
    const sp = line.indexOf(" ");
    const verb = sp < 0 ? line : line.slice(0, sp);
    const arg = sp < 0 ? "" : line.slice(sp + 1).trim();
    switch (verb) {
      case "mode":
        if (!["ok", "reject", "silent", "refuse"].includes(arg)) throw new Error(`unknown mode ${arg}`);
        cfg.mode = arg;
        break;
      case "result":
        cfg.result = arg;
        break;
      case "error-code":
        cfg.errorCode = Number(arg);
        break;
      case "actual":
        state.actual = arg;
        break;
      case "delay":
        cfg.delay = Number(arg);
        break;
      case "protocol":
        cfg.nextProtocol = Number(arg);
        break;
      case "status":
        return JSON.stringify({ ...state, mode: cfg.mode });
      default:
        throw new Error(`unknown command ${verb}`);
    }
    return undefined;
  };
  return { nodes, command, verbs: ["mode", "result", "error-code", "actual", "delay", "protocol", "status"] };
}

const part = { usage, defaults, build };
module.exports = part;

if (require.main === module) main([part]);
