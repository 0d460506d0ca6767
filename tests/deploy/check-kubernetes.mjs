// The Kubernetes objects of deploy/kubernetes against the Kubernetes API
// schemas (npm kubernetes-models), with no field the schema does not know,
// and the rules that tie them to each other and to the gateway's settings.
// Usage: node check-kubernetes.mjs DEPLOY_DIR NODE_MODULES
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [dir, modules] = process.argv.slice(2);
const load = (name) => import(pathToFileURL(path.join(modules, name)).href);
const { default: YAML } = await load("yaml/dist/index.js");
const faults = [];
const fault = (where, what) => faults.push(`${where}: ${what}`);

// kind and apiVersion to the schema's name, IoK8sApi<Group><Version><Kind>.
const schemaName = (apiVersion, kind) => {
  const [group, version] = apiVersion.includes("/") ? apiVersion.split("/") : ["core", apiVersion];
  const cap = (s) => s.charAt(0).toUpperCase() + s.slice(1);
  return `IoK8sApi${cap(group.split(".")[0])}${cap(version)}${kind}`;
};

// Every property the schema's validator reads is one it knows; a property
// it never reads is a field the API would drop (a misspelt probe, say).
function tracked(value, where, seen) {
  if (value === null || typeof value !== "object") return value;
  return new Proxy(value, {
    get(target, key, receiver) {
      const v = Reflect.get(target, key, receiver);
      if (typeof key !== "string") return v;
      const at = `${where}/${key}`;
      if (Object.prototype.hasOwnProperty.call(target, key)) seen.add(at);
      return tracked(v, at, seen);
    },
  });
}

function unread(value, where, seen, out) {
  if (value === null || typeof value !== "object") return;
  for (const [k, v] of Object.entries(value)) {
    const at = `${where}/${k}`;
    if (!seen.has(at)) out.push(at);
    else unread(v, at, seen, out);
  }
}

export async function validate(object) {
  const name = schemaName(object.apiVersion, object.kind);
  let mod;
  try {
    mod = await load(`kubernetes-models/_schemas/${name}.js`);
  } catch {
    return [`no schema ${name} for ${object.apiVersion} ${object.kind}`];
  }
  const seen = new Set();
  const out = [];
  if (!mod.validate(tracked(object, "", seen))) {
    for (const e of mod.validate.errors) out.push(`${e.instancePath || "/"} ${e.message ?? e.keyword} ${JSON.stringify(e.params)}`);
  }
  const unknown = [];
  unread(object, "", seen, unknown);
  for (const u of unknown) out.push(`${u}: no such field`);
  return out;
}

const nanos = 1e9;

// The objects must agree with each other and with the gateway's settings.
function checkTogether(objects) {
  const byKind = (kind) => objects.filter((o) => o.kind === kind);
  const [deployment] = byKind("Deployment");
  const [service] = byKind("Service");
  const [pdb] = byKind("PodDisruptionBudget");
  const [configMap] = byKind("ConfigMap");
  const [secret] = byKind("Secret");
  for (const [kind, o] of Object.entries({ Deployment: deployment, Service: service, PodDisruptionBudget: pdb, ConfigMap: configMap, Secret: secret })) {
    if (!o) fault(kind, "missing");
  }
  if (faults.length) return;

  const pod = deployment.spec.template.spec;
  const labels = deployment.spec.template.metadata.labels;
  const matches = (selector) => Object.entries(selector).every(([k, v]) => labels[k] === v);
  if (!matches(deployment.spec.selector.matchLabels)) fault("Deployment", "selector does not match its pods");
  if (!matches(service.spec.selector)) fault("Service", "selector does not match the gateway's pods");
  if (!matches(pdb.spec.selector.matchLabels)) fault("PodDisruptionBudget", "selector does not match the gateway's pods");

  const config = JSON.parse(configMap.data["config.json"]);
  JSON.parse(configMap.data["logger.json"]);
  const drain = (config.admin?.drainDelay ?? 0) / nanos;
  if (!(drain > 0)) fault("config.json", "admin.drainDelay is not set");
  if (!(pod.terminationGracePeriodSeconds > drain + 5)) {
    fault("Deployment", `terminationGracePeriodSeconds ${pod.terminationGracePeriodSeconds} is not above drainDelay ${drain} s + 5 s`);
  }

  const [gw] = pod.containers;
  const portOf = (address) => Number(address.slice(address.lastIndexOf(":") + 1));
  const ports = Object.fromEntries(gw.ports.map((p) => [p.name, p.containerPort]));
  if (ports.member !== portOf(config.serverHandler.address)) fault("Deployment", "port member is not serverHandler.address's");
  if (ports.admin !== portOf(config.admin.address)) fault("Deployment", "port admin is not admin.address's");
  if (!config.admin.address.startsWith("0.0.0.0:")) fault("config.json", "admin.address is not reachable by the kubelet");
  for (const p of service.spec.ports) {
    if (!(p.targetPort in ports)) fault("Service", `targetPort ${p.targetPort} names no container port`);
  }

  const probe = (p, path, what) => {
    if (!p?.httpGet || p.httpGet.path !== path || p.httpGet.port !== "admin") fault("Deployment", `${what} is not GET ${path} on admin`);
  };
  probe(gw.readinessProbe, "/readyz", "readinessProbe");
  probe(gw.livenessProbe, "/healthz", "livenessProbe");
  const outAfter = (gw.readinessProbe.periodSeconds ?? 10) * (gw.readinessProbe.failureThreshold ?? 3);
  if (!(outAfter < drain)) fault("Deployment", `readiness takes ${outAfter} s to fail, not less than drainDelay ${drain} s`);

  const sc = { ...pod.securityContext, ...gw.securityContext };
  if (sc.runAsNonRoot !== true || !(sc.runAsUser > 0)) fault("Deployment", "not run as a non-root user");
  if (gw.securityContext?.readOnlyRootFilesystem !== true) fault("Deployment", "root file system not read-only");
  if (gw.securityContext?.allowPrivilegeEscalation !== false) fault("Deployment", "privilege escalation not refused");
  if (!gw.resources?.requests?.cpu || !gw.resources?.requests?.memory || !gw.resources?.limits?.memory) {
    fault("Deployment", "resources: cpu and memory requests and a memory limit");
  }

  // Every file the gateway opens is mounted from an object that holds it.
  const files = {};
  for (const m of gw.volumeMounts) {
    const vol = pod.volumes.find((v) => v.name === m.name);
    if (!vol) { fault("Deployment", `volumeMount ${m.name} names no volume`); continue; }
    const sources = vol.projected ? vol.projected.sources : [vol];
    for (const s of sources) {
      const ref = s.configMap ? ["ConfigMap", s.configMap.name, s.configMap.items] : s.secret
        ? ["Secret", s.secret.name ?? s.secret.secretName, s.secret.items] : null;
      if (!ref) continue;
      const [kind, name, items] = ref;
      const obj = objects.find((o) => o.kind === kind && o.metadata.name === name);
      if (!obj) { fault("Deployment", `${kind} ${name} is not among the objects`); continue; }
      const keys = { ...obj.data, ...obj.stringData };
      for (const it of items) {
        if (!(it.key in keys)) fault(`${kind} ${name}`, `no key ${it.key}`);
        files[path.posix.join(m.mountPath, it.path)] = true;
      }
    }
  }
  const dirOf = "/etc/quenfall-gateway";
  for (const f of ["config.json", "logger.json", "quenFall-private.key", "quenFall-public.pem"]) {
    if (!files[`${dirOf}/${f}`]) fault("Deployment", `${dirOf}/${f} is not mounted`);
  }
  const pw = config.external?.redis?.passwordFile;
  if (pw && !files[pw]) fault("Deployment", `external.redis.passwordFile ${pw} is not mounted`);
}

async function main() {
  const kustomization = YAML.parse(fs.readFileSync(path.join(dir, "kustomization.yaml"), "utf8"));
  const listed = new Set(kustomization.resources);
  for (const f of fs.readdirSync(dir).filter((f) => f.endsWith(".yaml") && f !== "kustomization.yaml")) {
    if (!listed.has(f)) fault("kustomization.yaml", `${f} is not among its resources`);
  }
  const objects = [];
  for (const file of kustomization.resources) {
    if (!fs.existsSync(path.join(dir, file))) { fault("kustomization.yaml", `no file ${file}`); continue; }
    for (const doc of YAML.parseAllDocuments(fs.readFileSync(path.join(dir, file), "utf8"))) {
      if (doc.errors.length) { fault(file, doc.errors[0].message); continue; }
      const object = doc.toJSON();
      if (!object) continue;
      objects.push(object);
      for (const e of await validate(object)) fault(`${file} ${object.kind} ${object.metadata?.name}`, e);
    }
  }
  // Generated ConfigMaps: their files are here, and what they make is valid.
  for (const gen of kustomization.configMapGenerator ?? []) {
    const data = {};
    for (const file of gen.files ?? []) {
      const full = path.join(dir, file);
      if (!fs.existsSync(full)) { fault(`configMapGenerator ${gen.name}`, `no file ${file}`); continue; }
      data[path.basename(file)] = fs.readFileSync(full, "utf8");
    }
    const object = { apiVersion: "v1", kind: "ConfigMap", metadata: { name: gen.name, labels: gen.options?.labels }, data };
    for (const e of await validate(object)) fault(`configMapGenerator ${gen.name}`, e);
    objects.push(object);
  }
  if (!faults.length) checkTogether(objects);
  return objects;
}

// The checker on objects that must fail, so that a validator that passes
// everything cannot pass here.
async function selfTest() {
  const broken = [
    { apiVersion: "v1", kind: "Service", metadata: { name: "s" }, spec: { ports: [{ port: "http" }] } },
    { apiVersion: "apps/v1", kind: "Deployment", metadata: { name: "d" },
      spec: { selector: {}, template: { spec: { containers: [{ name: "c", image: "i", readinesProbe: {} }] } } } },
    { apiVersion: "policy/v1", kind: "PodDisruptionBudget", metadata: { name: "p" }, spec: { maxUnavailabel: 1 } },
  ];
  const want = ["/spec/ports/0/port", "/spec/template/spec/containers/0/readinesProbe: no such field", "/spec/maxUnavailabel: no such field"];
  for (const [i, o] of broken.entries()) {
    const got = await validate(o);
    if (!got.some((e) => e.startsWith(want[i]))) throw new Error(`self-test: ${o.kind} not refused as ${want[i]}: ${JSON.stringify(got)}`);
  }
}

await selfTest();
const objects = await main();
for (const f of faults) console.log("FAIL:", f);
if (faults.length) process.exit(1);
console.log(`kubernetes objects ok: ${objects.map((o) => `${o.kind}/${o.metadata.name}`).join(", ")}`);
