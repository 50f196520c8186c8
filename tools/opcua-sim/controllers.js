#!/usr/bin/env node
"use strict";
// One server with both simulated controllers (SIWAREX and PTM nodes side by side): what
// the tests start, since loading the address space is the slow part of a start.
const { main } = require("./common");

main([require("./siwarex"), require("./ptm")]);
