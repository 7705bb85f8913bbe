// The extension's side of a storage session. The test driver calls into
// `self.vireko` through the DevTools protocol and checks what comes back;
// nothing here judges a reply, it only records it with the time around it.
import { sealVault, vaultRecord } from "./vault.js";

const hostName = "app.vireko.secure_storage";

// One message per host process: the browser starts the host, waits for one
// reply and closes it.
function oneShot() {
  return {
    send: (message) => chrome.runtime.sendNativeMessage(hostName, message),
    close() {},
  };
}

// One host process for the whole session. The host answers strictly in
// order, so replies are matched to requests first in, first out.
function port() {
  const channel = chrome.runtime.connectNative(hostName);
  const waiting = [];
  let ended = null;
  channel.onMessage.addListener((reply) => {
    const next = waiting.shift();
    if (next) next.resolve(reply);
  });
  channel.onDisconnect.addListener(() => {
    ended = new Error(chrome.runtime.lastError?.message ?? "the host closed the port");
    for (const next of waiting.splice(0)) next.reject(ended);
  });
  return {
    send(message) {
      if (ended) return Promise.reject(ended);
      return new Promise((resolve, reject) => {
        waiting.push({ resolve, reject });
        channel.postMessage(message);
      });
    },
    close() {
      channel.disconnect();
    },
  };
}

const transports = { message: oneShot, port };

async function timed(channel, message) {
  const sentAt = Date.now();
  try {
    const reply = await channel.send(message);
    return { reply, sentAt, repliedAt: Date.now() };
  } catch (error) {
    return { failure: String(error?.message ?? error), sentAt, repliedAt: Date.now() };
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The extension asks for a code again once a new time step has begun when
// the host says the current one is about to run out.
async function fill(channel, request, period) {
  const attempts = [await timed(channel, request)];
  if (attempts[0].reply?.error === "CODE_EXPIRING") {
    const stepMs = period * 1000;
    await sleep(stepMs - (Date.now() % stepMs) + 200);
    attempts.push(await timed(channel, request));
  }
  return attempts;
}

// Imports a new vault for `account` and returns its id with the reply.
async function importVault(channel, { account, password, form }) {
  const id = crypto.randomUUID();
  const record = vaultRecord({ id, account, form });
  const { vault, key } = await sealVault(record, password);
  const result = await timed(channel, { type: "import", id, vault, key });
  return { id, record, ...result };
}

// The whole life of one vault, as the extension lives it: check the host,
// import, read the metadata, fill the sign-in page, lock, fail to unlock,
// unlock, and delete. Returns every step's reply in order.
async function session(transportName, options) {
  const { account, password, wrongPassword, signInPage, foreignPage, form } = options;
  const channel = transports[transportName]();
  const steps = [];
  const step = async (name, message) => {
    steps.push({ name, attempts: [await timed(channel, message)] });
  };
  const fillStep = async (name, url) => {
    steps.push({ name, attempts: await fill(channel, { type: "fill", id, url }, account.period) });
  };

  await step("status", { type: "status" });
  const imported = await importVault(channel, { account, password, form });
  const { id, record } = imported;
  steps.push({ name: "import", attempts: [imported] });
  await step("metadata", { type: "metadata", id });
  await fillStep("fill", signInPage);
  await fillStep("fill another page", foreignPage);
  await step("lock", { type: "lock", id });
  await step("metadata while locked", { type: "metadata", id });
  await fillStep("fill while locked", signInPage);
  await step("unlock with a wrong password", { type: "unlock", id, password: wrongPassword });
  await step("metadata after the wrong password", { type: "metadata", id });
  await step("unlock", { type: "unlock", id, password });
  await step("metadata after unlock", { type: "metadata", id });
  await fillStep("fill after unlock", signInPage);
  await step("delete", { type: "delete", id });
  await step("metadata after delete", { type: "metadata", id });
  channel.close();
  return { id, record, steps };
}

self.vireko = {
  session,
  // Single requests, for tests that interleave several extensions.
  async send(message) {
    return timed(oneShot(), message);
  },
  async importVault(options) {
    return importVault(oneShot(), options);
  },
};
