// End to end with a real browser: Debian's Chromium loads the test extension,
// finds the host through the manifest the installer wrote into a temporary
// home, and the extension's session goes through the browser's own native
// messaging to the host and on to the private keyring.
//
// Environment (set by CTest):
//   VIREKO_HOST             the built host executable
//   VIREKO_PORTAL_HOST      the build's portal host
//   VIREKO_BROWSER_PACKAGES folder whose node_modules holds playwright-core
//   VIREKO_CHROMIUM         the browser (default /usr/bin/chromium)
//   VIREKO_SIGNED_RELEASE   1 when the host is a signed release (a build
//                           from the tree is not)
//   VIREKO_FLATPAK_APP      when set (org.chromium.Chromium or
//                           com.google.Chrome), the browser runs in a sandbox
//                           built as Flatpak builds one for that app, and the
//                           host it starts is the copy installed in the app's
//                           own folder
//   VIREKO_MANAGED          when set, Chromium runs under an administrator's
//                           policies, written into its system folder
//                           /etc/chromium, which must then be a throw-away
//                           folder mounted over it (tests/browser/managed-etc):
//                           "system" ignores per-user manifests and serves the
//                           extension through a system host; "blocked" blocks
//                           every host
// Must run inside scripts/private-session.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createDecipheriv, createHash, createHmac, generateKeyPairSync } from "node:crypto";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const host = process.env.VIREKO_HOST;
const portalHost = process.env.VIREKO_PORTAL_HOST ?? "portal.example.net";
const flatpakApp = process.env.VIREKO_FLATPAK_APP;
const chromiumPath = flatpakApp ? path.join(here, "flatpak-chromium")
  : process.env.VIREKO_CHROMIUM ?? "/usr/bin/chromium";
// The app's browser folder under its config folder: the one its manifests go
// to. Chromium reads them from its user data folder, so that folder is it.
const flatpakBrowserFolder = { "org.chromium.Chromium": "chromium",
  "com.google.Chrome": "google-chrome" }[flatpakApp] ?? "chromium";
const signedRelease = process.env.VIREKO_SIGNED_RELEASE === "1";
const managed = process.env.VIREKO_MANAGED;
const systemFolder = "/etc/chromium";
// The tests of the extension's own session, left out under policies that
// change which host the browser starts; those have tests of their own.
const unmanaged = managed ? { skip: "run without an administrator's policies" } : {};
const { chromium } = createRequire(
  path.join(process.env.VIREKO_BROWSER_PACKAGES ?? here, "package.json"))("playwright-core");

const hostName = "app.vireko.secure_storage";
const liveService = "app.vireko.secure-storage.v1";

// The RFC 6238 SHA-1 test account: the raw key below is what the Base32
// secret decodes to, so codes are computed here without the host's decoder.
const rfcKey = Buffer.from("12345678901234567890", "ascii");
const account = {
  issuer: "RFC 6238",
  name: "student@portal",
  secret: "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
  algorithm: "SHA1",
  digits: 6,
  period: 30,
  domains: [portalHost],
  username: "public-student",
  password: "sign-in password 51",
};
const password = "Sample vault phrase 7xq9";
const wrongPassword = "Other sample phrase z";
const signInPage = `https://${portalHost}/admin/authentifizierung`;
const foreignPage = `https://${portalHost}/admin/other`;

function inPrivateSession() {
  const marker = process.env.VIREKO_PRIVATE_SESSION;
  return marker !== undefined && marker === process.env.HOME &&
    process.env.DBUS_SESSION_BUS_ADDRESS !== undefined;
}

// The browser's rule: the first 32 hex digits of the SHA-256 of the DER
// public key, each digit written as a letter from "a" to "p".
function extensionId(publicKeyBase64) {
  const hex = createHash("sha256").update(Buffer.from(publicKeyBase64, "base64")).digest("hex");
  return [...hex.slice(0, 32)].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join("");
}

function totp(key, counter, digits) {
  const message = Buffer.alloc(8);
  message.writeBigUInt64BE(BigInt(counter));
  const mac = createHmac("sha1", key).update(message).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  const value = mac.readUInt32BE(offset) & 0x7fffffff;
  return String(value % 10 ** digits).padStart(digits, "0");
}

function base64url(text) {
  return Buffer.from(text, "base64url");
}

// Opens a stored envelope the way the host does, to look at what it stored.
function openEnvelope(envelope, keyText) {
  const sealed = base64url(envelope.ciphertext);
  const decipher = createDecipheriv("aes-256-gcm", base64url(keyText), base64url(envelope.nonce));
  decipher.setAAD(Buffer.from("vireko-vault:v1", "utf8"));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  const plain = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
  return JSON.parse(plain.toString("utf8"));
}

// The stored item of one origin and vault id, read straight from the
// keyring, or null when there is none. A lookup that fails is made again,
// up to three more times: in about one session in 128 KWallet refuses
// secret-tool's key or derives a session key of its own, and the lookup
// then fails as silently as for a missing item.
function storedItem(origin, id) {
  for (let attempt = 0; attempt < 4; ++attempt) {
    const lookup = spawnSync("secret-tool",
      ["lookup", "app", hostName, "service", liveService, "account", `${origin}|${id}`],
      { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
    if (lookup.status === 0) return JSON.parse(lookup.stdout);
  }
  return null;
}

function run(command, args, env) {
  const result = spawnSync(command, args,
    { encoding: "utf8", env, stdio: ["ignore", "pipe", "pipe"], timeout: 60000 });
  assert.equal(result.status, 0,
    `${path.basename(command)} ${args.join(" ")} failed: ${result.stdout}${result.stderr}`);
  return result.stdout;
}

// ---- checks of the replies -------------------------------------------------

// The whole seconds the host may have read its clock in: between sending the
// request and receiving the reply.
function secondsDuring({ sentAt, repliedAt }) {
  const seconds = [];
  for (let s = Math.floor(sentAt / 1000); s <= Math.floor(repliedAt / 1000); s++) seconds.push(s);
  return seconds;
}

function answered(attempt) {
  assert.equal(attempt.failure, undefined, `the browser reported: ${attempt.failure}`);
  return attempt.reply;
}

const succeeds = (result = {}) => (attempt) =>
  assert.deepEqual(answered(attempt), { ok: true, result });
const refused = (error) => (attempt) =>
  assert.deepEqual(answered(attempt), { ok: false, error });

function checkStatus(attempt, appVersion) {
  assert.deepEqual(answered(attempt), {
    ok: true,
    result: {
      version: 1,
      app_version: appVersion,
      platform: "Linux",
      storage: "Secret Service",
      signedRelease,
    },
  });
}

// The record as the extension sent it, less the claim and the credential's
// secret fields, and in the one-time-code form.
function expectedMetadata(record) {
  const { claim, ...rest } = structuredClone(record);
  const { secret, username, password: signInPassword, ...credential } = rest.credential;
  return { ...rest, mode: "otp", credential };
}

function checkMetadata(attempt, record) {
  const reply = answered(attempt);
  assert.equal(reply.ok, true, JSON.stringify(reply));
  for (const key of ["secret", "username", "password"]) {
    assert.ok(!(key in reply.result.credential), `metadata carries the credential's ${key}`);
  }
  assert.ok(!("claim" in reply.result), "metadata carries the claim");
  const text = JSON.stringify(reply);
  for (const value of [account.secret, account.username, account.password]) {
    assert.ok(!text.includes(value), `metadata carries ${value}`);
  }
  assert.deepEqual(reply.result, expectedMetadata(record));
}

// A fill gets the code of the time step the host's clock was in, unless
// fewer than 5 whole seconds of it were left; then the extension asked again
// in the next step.
function checkFill(attempts) {
  const { period, digits } = account;
  assert.ok(attempts.length === 1 || attempts.length === 2, `${attempts.length} attempts`);
  if (attempts.length === 2) {
    refused("CODE_EXPIRING")(attempts[0]);
    assert.ok(secondsDuring(attempts[0]).some((s) => s % period >= period - 4),
      "CODE_EXPIRING with at least 5 seconds left in the step");
  }
  const last = attempts.at(-1);
  const reply = answered(last);
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.deepEqual(Object.keys(reply.result).sort(), ["code", "valid_until"]);
  const { code, valid_until: validUntil } = reply.result;
  assert.equal(validUntil % (period * 1000), 0, `valid_until ${validUntil} is not a step boundary`);
  const counter = validUntil / (period * 1000) - 1;
  assert.ok(secondsDuring(last).some((s) => Math.floor(s / period) === counter && s % period <= period - 5),
    `valid_until ${validUntil} does not end a step with 5 s left between ${last.sentAt} and ${last.repliedAt}`);
  assert.equal(code, totp(rfcKey, counter, digits));
}

const once = (check) => (attempts, context) => {
  assert.equal(attempts.length, 1);
  check(attempts[0], context);
};

// Every step of the extension's session and what its reply must be.
const sessionSteps = [
  ["status", once((a, c) => checkStatus(a, c.appVersion))],
  ["import", once(succeeds())],
  ["metadata", once((a, c) => checkMetadata(a, c.record))],
  ["fill", checkFill],
  ["fill another page", once(refused("INVALID_REQUEST"))],
  ["lock", once(succeeds())],
  ["metadata while locked", once(refused("LOCKED"))],
  ["fill while locked", once(refused("LOCKED"))],
  ["unlock with a wrong password", once(refused("LOCKED"))],
  ["metadata after the wrong password", once(refused("LOCKED"))],
  ["unlock", once(succeeds())],
  ["metadata after unlock", once((a, c) => checkMetadata(a, c.record))],
  ["fill after unlock", checkFill],
  ["delete", once(succeeds())],
  ["metadata after delete", once(refused("STORAGE_ERROR"))],
];

function checkSession(transcript, appVersion) {
  assert.deepEqual(transcript.steps.map((s) => s.name), sessionSteps.map(([name]) => name));
  const context = { appVersion, record: transcript.record };
  for (const [index, [name, check]] of sessionSteps.entries()) {
    try {
      check(transcript.steps[index].attempts, context);
    } catch (error) {
      error.message = `step "${name}": ${error.message}\n` +
        JSON.stringify(transcript.steps[index].attempts, null, 1);
      throw error;
    }
  }
}

// ---- the browser -----------------------------------------------------------

// Resolves with the service worker of the extension `id`, once it runs.
async function serviceWorker(context, id) {
  const url = `chrome-extension://${id}/background.js`;
  const started = context.waitForEvent("serviceworker",
    { predicate: (worker) => worker.url() === url, timeout: 30000 });
  started.catch(() => {});
  return context.serviceWorkers().find((worker) => worker.url() === url) ?? started;
}

// Each step fails on its own rather than leaving CTest to kill the run, so
// the browser is always closed.
const limit = { timeout: 120000 };

describe("Chromium with the test extension and the installed host", () => {
  const manifest = JSON.parse(fs.readFileSync(path.join(here, "extension", "manifest.json"), "utf8"));
  const id = extensionId(manifest.key);
  const origin = `chrome-extension://${id}/`;
  let home, config, environment, other, context, appVersion, expectedManifest;
  let worker, otherWorker;

  const install = (extension) => run(host, ["--install", extension], environment);

  // An administrator's policies in Chromium's system folder, and for
  // "system" a host installed there for every user, as a package does.
  function setUpPolicies() {
    const mounted = fs.readFileSync("/proc/self/mountinfo", "utf8").split("\n")
      .some((line) => line.split(" ")[4] === systemFolder);
    assert.ok(mounted, `${systemFolder} must be a throw-away folder mounted over it ` +
      "(tests/browser/managed-etc)");
    const policies = path.join(systemFolder, "policies", "managed");
    fs.mkdirSync(policies, { recursive: true });
    fs.writeFileSync(path.join(policies, "vireko.json"), JSON.stringify(managed === "system"
      ? { NativeMessagingUserLevelHosts: false } : { NativeMessagingBlocklist: ["*"] }));
    if (managed !== "system") return;
    const program = path.join(systemFolder, "vireko-secure-storage", "VirekoSecureStorage");
    fs.mkdirSync(path.dirname(program), { recursive: true });
    fs.copyFileSync(host, program);
    fs.chmodSync(program, 0o755);
    fs.writeFileSync(path.join(path.dirname(program), "allowed-origins.json"),
      JSON.stringify([origin]));
    const hosts = path.join(systemFolder, "native-messaging-hosts");
    fs.mkdirSync(hosts, { recursive: true });
    fs.writeFileSync(path.join(hosts, `${hostName}.json`), JSON.stringify({
      name: hostName, description: "Vireko Secure Storage", path: program, type: "stdio",
      allowed_origins: [origin] }));
  }

  before(async () => {
    assert.ok(inPrivateSession(), "must run inside scripts/private-session (private keyring)");
    assert.ok(host, "VIREKO_HOST names the built host");
    appVersion = run(host, ["--version"], process.env).split("\n")[0].replace(/^VirekoSecureStorage /, "");

    // The temporary home stands for the user's: the installer and the browser
    // both see it as HOME, and its Chromium folder exists beforehand so the
    // installer writes Chromium's manifest as well.
    home = fs.mkdtempSync(path.join(process.env.HOME, "browser-home-"));
    // A Flatpak browser sees only its own folder: its configuration, the
    // host's copy and the extensions live there.
    const appFolder = flatpakApp ? path.join(home, ".var", "app", flatpakApp) : null;
    config = flatpakApp ? path.join(appFolder, "config") : path.join(home, ".config");
    const browserFolder = flatpakApp ? flatpakBrowserFolder : "chromium";
    fs.mkdirSync(path.join(config, browserFolder), { recursive: true });
    environment = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"),
      XDG_DATA_HOME: path.join(home, ".local", "share"), XDG_CACHE_HOME: path.join(home, ".cache") };

    if (managed) setUpPolicies();
    // Under "system", the user installs nothing at first.
    if (managed !== "system") install(id);
    expectedManifest = {
      file: path.join(config, browserFolder, "NativeMessagingHosts", `${hostName}.json`),
      content: {
        name: hostName,
        description: "Vireko Secure Storage",
        path: flatpakApp
          ? path.join(appFolder, "data", "VirekoSecureStorage", "VirekoSecureStorage")
          : path.join(home, ".local", "share", "VirekoSecureStorage", "VirekoSecureStorage"),
        type: "stdio",
        allowed_origins: [origin],
      },
    };

    // A second extension with a key of its own, installed later, to show
    // what one extension's vaults look like to another.
    const { publicKey } = generateKeyPairSync("rsa", {
      modulusLength: 2048, publicKeyEncoding: { type: "spki", format: "der" } });
    const extensionFolder = flatpakApp ? path.join(appFolder, "extensions") : home;
    const ourDirectory = flatpakApp ? path.join(extensionFolder, "extension")
      : path.join(here, "extension");
    if (flatpakApp) fs.cpSync(path.join(here, "extension"), ourDirectory, { recursive: true });
    const otherDirectory = path.join(extensionFolder, "other-extension");
    fs.cpSync(path.join(here, "extension"), otherDirectory, { recursive: true });
    const otherKey = publicKey.toString("base64");
    fs.writeFileSync(path.join(otherDirectory, "manifest.json"),
      JSON.stringify({ ...manifest, name: "Another extension", key: otherKey }));
    other = { id: extensionId(otherKey) };
    other.origin = `chrome-extension://${other.id}/`;

    const extensions = [ourDirectory, otherDirectory].join(",");
    context = await chromium.launchPersistentContext(path.join(config, browserFolder), {
      executablePath: chromiumPath,
      // Every switch is spelt out here: the browser runs as root, without a
      // desktop, and on a machine whose network is closed.
      ignoreDefaultArgs: true,
      args: [
        "--headless=new", "--no-sandbox", "--disable-gpu",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--no-first-run", "--no-default-browser-check", "--disable-default-apps",
        "--password-store=basic",
        `--user-data-dir=${path.join(config, browserFolder)}`, "--remote-debugging-pipe",
        "--disable-features=DisableLoadExtensionCommandLineSwitch",
        `--disable-extensions-except=${extensions}`, `--load-extension=${extensions}`,
        "about:blank",
      ],
      env: environment,
      timeout: 60000,
    });
    // The worker's address shows the browser gave the extension the
    // identifier derived from its key, the one the host was installed for.
    [worker, otherWorker] = await Promise.all(
      [serviceWorker(context, id), serviceWorker(context, other.id)]);
  }, limit);

  after(async () => {
    await context?.close();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  test("the installer wrote the manifest where the browser looks, naming the host it can start",
    unmanaged, () => {
      assert.deepEqual(JSON.parse(fs.readFileSync(expectedManifest.file, "utf8")),
        expectedManifest.content);
    });

  test("the test account's codes are the published ones", () => {
    assert.equal(totp(rfcKey, Math.floor(59 / 30), 8), "94287082");
    assert.equal(totp(rfcKey, Math.floor(1111111109 / 30), 8), "07081804");
  });

  test("a session over sendNativeMessage, the vault in the older sign-in form",
    { ...limit, ...unmanaged }, async () => {
    const transcript = await worker.evaluate((options) => self.vireko.session("message", options),
      { account, password, wrongPassword, signInPage, foreignPage, form: "login" });
    checkSession(transcript, appVersion);
    assert.equal(storedItem(origin, transcript.id), null);
  });

  test("a session over one connectNative port", { ...limit, ...unmanaged }, async () => {
    const transcript = await worker.evaluate((options) => self.vireko.session("port", options),
      { account, password, wrongPassword, signInPage, foreignPage, form: "otp" });
    checkSession(transcript, appVersion);
    assert.equal(storedItem(origin, transcript.id), null);
  });

  test("the vault is stored under the origin the browser passed, without sign-in secrets, " +
       "and another extension cannot reach it", { ...limit, ...unmanaged }, async () => {
    const send = (on, message) => on.evaluate((m) => self.vireko.send(m), message);

    // Not installed for the other extension: the browser itself refuses.
    const refusedByBrowser = await send(otherWorker, { type: "status" });
    assert.equal(refusedByBrowser.reply, undefined);
    assert.match(refusedByBrowser.failure, /forbidden/i);

    install(other.id);
    checkStatus(await send(otherWorker, { type: "status" }), appVersion);

    const imported = await worker.evaluate((options) => self.vireko.importVault(options),
      { account, password, form: "login" });
    succeeds()(imported);

    const item = storedItem(origin, imported.id);
    assert.ok(item, "no keyring item for the extension's origin and the vault id");
    assert.equal(item.locked, false);
    assert.equal(item.key.length, 43);
    const stored = openEnvelope(item.vault, item.key);
    assert.equal(stored.mode, "otp");
    assert.ok(!("username" in stored.credential) && !("password" in stored.credential),
      "the keyring holds the sign-in user name or password");
    assert.equal(stored.credential.secret, account.secret);
    assert.equal(storedItem(other.origin, imported.id), null);

    // The other extension asks for the same vault id: it has none, and its
    // delete removes nothing of the first extension's.
    refused("STORAGE_ERROR")(await send(otherWorker, { type: "metadata", id: imported.id }));
    succeeds()(await send(otherWorker, { type: "delete", id: imported.id }));
    checkMetadata(await send(worker, { type: "metadata", id: imported.id }), imported.record);

    succeeds()(await send(worker, { type: "delete", id: imported.id }));
    assert.equal(storedItem(origin, imported.id), null);
  });

  // NativeMessagingUserLevelHosts false: the browser reads only its system
  // folder's manifests.
  test("with per-user manifests ignored by policy, the session goes through the system host",
    { ...limit, skip: managed !== "system" }, async () => {
      const transcript = await worker.evaluate((options) => self.vireko.session("message", options),
        { account, password, wrongPassword, signInPage, foreignPage, form: "otp" });
      checkSession(transcript, appVersion);
      assert.equal(storedItem(origin, transcript.id), null);
    });

  // Without the policy the browser would prefer the user's manifest; with
  // it, a user installation that would refuse the extension is never started.
  test("a user installation added beside the system one is not started",
    { ...limit, skip: managed !== "system" }, async () => {
      install(id);
      fs.writeFileSync(
        path.join(home, ".local", "share", "VirekoSecureStorage", "allowed-origins.json"), "[]");
      const transcript = await worker.evaluate((options) => self.vireko.session("port", options),
        { account, password, wrongPassword, signInPage, foreignPage, form: "otp" });
      checkSession(transcript, appVersion);
    });

  test("with every host blocked by policy, the browser refuses and --check names the policy",
    { ...limit, skip: managed !== "blocked" }, async () => {
      const attempt = await worker.evaluate((m) => self.vireko.send(m), { type: "status" });
      assert.equal(attempt.reply, undefined);
      assert.equal(attempt.failure,
        "Access to the native messaging host was disabled by the system administrator.");
      const check = spawnSync(host, ["--check"], { env: environment, encoding: "utf8" });
      assert.equal(check.status, 1, check.stdout);
      assert.match(check.stdout, new RegExp("problem: Chromium may not start the host: " +
        "NativeMessagingBlocklist in \"/etc/chromium/policies/managed/vireko\\.json\" blocks it\\."));
    });

  // What users of Flatpak browsers met before: a manifest naming the
  // program outside the sandbox starts nothing.
  test("in the sandbox, a manifest naming the installation outside finds no host",
    { ...limit, skip: !flatpakApp }, async () => {
      const manifestFile = path.join(config, flatpakBrowserFolder, "NativeMessagingHosts",
        `${hostName}.json`);
      const written = fs.readFileSync(manifestFile, "utf8");
      const outside = path.join(home, ".local", "share", "VirekoSecureStorage", "VirekoSecureStorage");
      assert.ok(fs.existsSync(outside), "the installation outside is there");
      try {
        fs.writeFileSync(manifestFile, JSON.stringify({ ...JSON.parse(written), path: outside }));
        const attempt = await worker.evaluate((m) => self.vireko.send(m), { type: "status" });
        assert.equal(attempt.reply, undefined);
        assert.match(attempt.failure, /not found|exited/i);
      } finally {
        fs.writeFileSync(manifestFile, written);
      }
    });

  // The sandbox, not our code, keeps the rest of the home out of reach.
  test("in the sandbox, a file of the home outside the app's folder cannot be read",
    { skip: !flatpakApp }, () => {
      const privateFile = path.join(home, "private-note.txt");
      fs.writeFileSync(privateFile, "not for the browser");
      const inside = spawnSync(path.join(here, "..", "..", "scripts", "flatpak-sandbox"),
        [flatpakApp, "cat", privateFile], { env: environment, encoding: "utf8" });
      assert.notEqual(inside.status, 0);
      assert.doesNotMatch(inside.stdout, /not for the browser/);
      const ownFile = path.join(home, ".var", "app", flatpakApp, "own-note.txt");
      fs.writeFileSync(ownFile, "the app's own");
      const own = spawnSync(path.join(here, "..", "..", "scripts", "flatpak-sandbox"),
        [flatpakApp, "cat", ownFile], { env: environment, encoding: "utf8" });
      assert.equal(own.stdout, "the app's own");
    });
});
