// Runs in the page before its scripts, as the desktop shell would: freezes
// the object prototype, records policy violations and, for the desktop
// scenario, injects a bridge that answers the commands from a small table.
export function prepareShell(config) {
  Object.freeze(Object.prototype);
  const violations = [];
  Object.defineProperty(window, '__violations', { value: violations });
  document.addEventListener('securitypolicyviolation', (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  if (!config.desktop) return;

  let plants = structuredClone(config.plants);
  const calls = [];
  Object.defineProperty(window, '__calls', { value: calls });
  const redact = (list) =>
    list.map((plant) => ({
      ...plant,
      visus: (plant.visus ?? []).map(({ password, ...visu }) => ({ ...visu, hasPassword: Boolean(password) || visu.hasPassword })),
      cameras: (plant.cameras ?? []).map(({ password, ...camera }) => ({ ...camera, hasPassword: Boolean(password) || camera.hasPassword })),
    }));
  const commands = new Map([
    ['list_plants', () => redact(plants)],
    ['save_plant', ({ plant }) => {
      const index = plants.findIndex((entry) => entry.id === plant.id);
      if (index < 0) plants.push(plant);
      else plants[index] = plant;
      return redact(plants);
    }],
    ['delete_plant', ({ id }) => {
      plants = plants.filter((plant) => plant.id !== id);
      return redact(plants);
    }],
    ['service_info', () => ({ status: { active: false, plantId: null, plantName: null, addresses: [], routes: [], fullTunnel: false, dns: [], warning: null, handshakeSecsAgo: null, rxBytes: 0, txBytes: 0, error: null } })],
    ['take_startup_file', () => null],
    ['connect', () => {
      if (config.connectError) throw config.connectError;
      return { wsUrl: config.wsUrl, localVncPort: 0, vncPassword: null };
    }],
    ['camera_open', () => ({ baseUrl: config.cameraBaseUrl })],
    ['camera_check', ({ cameraId }) => {
      if (config.cameraCheck?.[cameraId]) throw config.cameraCheck[cameraId];
      return null;
    }],
    ['camera_ptz_presets', ({ cameraId }) => {
      const presets = config.presets?.[cameraId];
      if (presets === undefined) throw `Kamera ${cameraId}: keine Presets`;
      return presets;
    }],
    ['camera_ptz', () => null],
    ['camera_web', () => {
      if (config.cameraWebError) throw config.cameraWebError;
      return null;
    }],
    ['status', () => ({ connected: true, plantId: plants[0]?.id ?? null, vnc: true, visuId: null, viaService: false, handshakeSecsAgo: 1, txBytes: 1048576, rxBytes: 1572864, error: null, sentPointer: 0, sentKey: 0, sentBytes: 0, localVncPort: 0, logPath: '/tmp/vnc-diagnose.log', ...config.status })],
    ['disconnect', () => null],
    ['close_vnc', () => null],
    ['plugin:event|listen', ({ handler }) => handler],
    ['plugin:event|unlisten', () => null],
    ['plugin:app|version', () => '1.3.4'],
    ['plugin:updater|check', () => config.update ?? null],
    ['plugin:updater|download_and_install', () => {
      for (const event of config.downloadEvents ?? []) window.__vantiroEvent('updater://download', JSON.stringify(event));
      if (window.__updateFailure.text) throw window.__updateFailure.text;
      return null;
    }],
    ['plugin:process|restart', () => null],
    ['plugin:dialog|save', ({ options }) => `/home/nutzer/${options.defaultPath}`],
    ['plugin:dialog|open', () => '/home/nutzer/Übergabe.vantiro'],
    ['export_plants', ({ ids }) => ids.length],
    ['import_open', ({ password }) => {
      if (password !== 'richtig1') throw 'Falsches Passwort – oder die Datei wurde verändert. Bitte Passwort prüfen.';
      return config.importRows;
    }],
    ['import_apply', ({ choices }) => {
      if (choices === null) return { plants: redact(plants), added: 0, replaced: 0, skipped: 0 };
      const kept = choices.filter((choice) => choice.action === 'keep');
      for (const choice of kept) {
        const row = config.importRows[choice.index];
        plants.push({ id: `imp-${choice.index}`, name: row.name, wgConfig: 'x', vncHost: row.vncHost, vncPort: row.vncPort, vncPassword: null, visus: [], cameras: [] });
      }
      const replacing = choices.filter((choice) => choice.action === 'replace');
      for (const choice of replacing) {
        const row = config.importReplacements?.[choice.index];
        if (row) plants = plants.map((plant) => (plant.id === row.id ? structuredClone(row) : plant));
      }
      const replaced = replacing.length;
      return { plants: redact(plants), added: kept.length, replaced, skipped: choices.length - kept.length - replaced };
    }],
  ]);
  const bridge = {
    postMessage: async (message) => {
      calls.push(structuredClone(message));
      const command = commands.get(message.cmd);
      if (!command) return JSON.stringify({ ok: false, error: `Command ${message.cmd} not found` });
      try {
        return JSON.stringify({ ok: true, value: command(message.args) });
      } catch (error) {
        return JSON.stringify({ ok: false, error: String(error) });
      }
    },
  };
  Object.defineProperty(window, 'webkit', { value: { messageHandlers: { vantiro: bridge } } });
  // The test sets the failure of the next installs.
  Object.defineProperty(window, '__updateFailure', { value: { text: null }, writable: false });
  // The shell's confirm answers asynchronously; the test sets the answer.
  Object.defineProperty(window, '__confirmAnswer', { value: { next: false }, writable: false });
  window.confirm = (text) => {
    calls.push({ cmd: 'confirm', args: { text } });
    return new Promise((resolve) => setTimeout(() => resolve(window.__confirmAnswer.next), 50));
  };
}
