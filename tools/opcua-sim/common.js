"use strict";
// Shared set-up of the simulated weighing controllers: option parsing, an OPC UA
// server on loopback with security None/anonymous and Basic256Sha256/SignAndEncrypt
// with user name and password, its own PKI folder that accepts any client
// certificate, a line-based control channel on stdin and a clean SIGTERM stop.
const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");
const {
  OPCUAServer,
  OPCUACertificateManager,
  SecurityPolicy,
  MessageSecurityMode,
  Variant,
  DataType,
  StatusCodes,
} = require("node-opcua");

function parseArgs(argv, defaults) {
  const opts = { ...defaults };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--help" || a === "-h") {
      opts.help = true;
      continue;
    }
    const m = /^--([a-z-]+)(?:=(.*))?$/.exec(a);
    if (!m) throw new Error(`unexpected argument ${a}`);
    const key = m[1];
    let value = m[2];
    if (value === undefined) {
      if (i + 1 >= argv.length) throw new Error(`option --${key} needs a value`);
      value = argv[++i];
    }
    if (!(key in opts)) throw new Error(`unknown option --${key}`);
    opts[key] = value;
  }
  return opts;
}

const commonDefaults = {
  host: "127.0.0.1",
  port: "4840",
  ns: "",
  // none,basic256sha256 or basic128rsa15 (a comma list)
  policies: "none,basic256sha256",
  user: process.env.OPCUA_SIM_USER || "operator",
  password: process.env.OPCUA_SIM_PASSWORD || "operator-secret",
  anonymous: "true",
  pki: "",
};

const commonHelp = `
  --host H          listen address (default 127.0.0.1)
  --port P          TCP port, 0 picks a free one (default 4840)
  --policies L      comma list of none, basic256sha256, basic128rsa15 (default none,basic256sha256)
  --user U          user name accepted on the secured endpoints (env OPCUA_SIM_USER)
  --password P      its password (env OPCUA_SIM_PASSWORD)
  --anonymous B     accept anonymous sessions (default true)
  --pki DIR         PKI folder (default: a fresh temporary folder, removed at exit)
`;

function policyList(text) {
  const policies = [];
  const modes = new Set();
  for (const p of text.split(",").map((s) => s.trim().toLowerCase()).filter(Boolean)) {
    if (p === "none") {
      policies.push(SecurityPolicy.None);
      modes.add(MessageSecurityMode.None);
    } else if (p === "basic256sha256") {
      policies.push(SecurityPolicy.Basic256Sha256);
      modes.add(MessageSecurityMode.SignAndEncrypt);
    } else if (p === "basic128rsa15") {
      policies.push(SecurityPolicy.Basic128Rsa15);
      modes.add(MessageSecurityMode.SignAndEncrypt);
    } else {
      throw new Error(`unknown security policy ${p}`);
    }
  }
  return { securityPolicies: policies, securityModes: [...modes] };
}

async function startServer(opts, parts) {
  let pkiRoot = opts.pki;
  let tempPki = false;
  if (!pkiRoot) {
    pkiRoot = fs.mkdtempSync(path.join(os.tmpdir(), "opcua-sim-pki-"));
    tempPki = true;
  }
  const serverCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(pkiRoot, "server"),
    automaticallyAcceptUnknownCertificate: true,
    disableFileWatchers: true,
  });
  const userCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(pkiRoot, "user"),
    automaticallyAcceptUnknownCertificate: true,
    disableFileWatchers: true,
  });
  const { securityPolicies, securityModes } = policyList(opts.policies);
  const server = new OPCUAServer({
    host: opts.host,
    port: Number(opts.port),
    alternateHostname: [opts.host],
    securityPolicies,
    securityModes,
    allowAnonymous: opts.anonymous !== "false",
    serverCertificateManager,
    userCertificateManager,
    userManager: {
      isValidUser: (user, password) => user === opts.user && password === opts.password,
    },
    buildInfo: { productName: parts.map((p) => p.defaults.productName).join("+"), manufacturerName: "qelvo simulators" },
  });
  await server.initialize();
  const addressSpace = server.engine.addressSpace;
  const namespace = addressSpace.getOwnNamespace();
  const controls = parts.map((part) => {
    const folder = namespace.addObject({
      organizedBy: addressSpace.rootFolder.objects,
      browseName: part.defaults.productName,
    });
    return part.build(namespace, folder, opts);
  });
  await server.start();

  const endpoint = server.getEndpointUrl();
  const port = server.endpoints[0].port;
  const nsIndex = namespace.index;
  for (const control of controls) {
    for (const [name, id] of Object.entries(control.nodes)) {
      console.log(`node ${name} ns=${nsIndex};s=${id}`);
    }
  }
  console.log(`ready endpoint=opc.tcp://${opts.host}:${port} port=${port} advertised=${endpoint}`);

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    try {
      await server.shutdown(0);
    } catch (e) {
      console.error(`shutdown: ${e.message}`);
    }
    if (tempPki) fs.rmSync(pkiRoot, { recursive: true, force: true });
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);

  // Control channel: one command per line, answered with "ok ..." or "error ...".
  const rl = readline.createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    const text = line.trim();
    if (!text) return;
    const verb = text.split(/\s+/, 1)[0];
    try {
      if (verb === "status") {
        console.log(`ok ${JSON.stringify(controls.map((c) => JSON.parse(c.command("status"))))}`);
        return;
      }
      const control = controls.find((c) => c.verbs.includes(verb));
      if (!control) throw new Error(`unknown command ${verb}`);
      const answer = control.command(text);
      console.log(`ok ${answer || text}`);
    } catch (e) {
      console.log(`error ${e.message}`);
    }
  });
  return server;
}

// A variable whose value lives in `state[key]`; `onWrite` may take over or refuse a write
// by answering a status code.
function addVariable(namespace, folder, id, dataType, state, key, onWrite) {
  return namespace.addVariable({
    componentOf: folder,
    nodeId: `s=${id}`,
    browseName: id.split(".").pop(),
    dataType,
    minimumSamplingInterval: 100,
    accessLevel: "CurrentRead | CurrentWrite",
    userAccessLevel: "CurrentRead | CurrentWrite",
    value: {
      get: () => new Variant({ dataType: DataType[dataType], value: state[key] }),
      set: (variant) => {
        // onWrite answers a status code when it handled (or refused) the write itself.
        const status = onWrite ? onWrite(variant.value) : undefined;
        if (status !== undefined) return status;
        state[key] = variant.value;
        return StatusCodes.Good;
      },
    },
  });
}

// Runs one server with the address-space parts given (each a { usage, defaults, build }).
async function main(parts) {
  let opts;
  const defaults = Object.assign({ ...commonDefaults }, ...parts.map((p) => p.defaults));
  delete defaults.productName;
  try {
    opts = parseArgs(process.argv.slice(2), defaults);
  } catch (e) {
    console.error(e.message);
    process.exit(2);
  }
  if (opts.help) {
    console.log(parts.map((p) => p.usage).join("\n") + commonHelp);
    process.exit(0);
  }
  try {
    await startServer(opts, parts);
  } catch (e) {
    console.error(`failed to start: ${e.message}`);
    process.exit(1);
  }
}

module.exports = { main, addVariable, StatusCodes };
