// The client as a package: what npm pack puts in its tarball, and the
// tarball installed into a project of its own, where tsc checks a typed
// example against the types and node loads the module by its name. Needs no
// service and no port.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { pathToFileURL } from 'node:url';

import { Source, tempDir } from './harness.mjs';

const Client = path.join(Source, 'client');
const Tsc = path.join(Source, 'tests', 'browser', 'node_modules', 'typescript', 'bin', 'tsc');
const Package = JSON.parse(fs.readFileSync(path.join(Client, 'package.json'), 'utf8'));

function npm(args, cwd) {
  return execFileSync('npm', [...args, '--no-audit', '--no-fund', '--loglevel=error'],
    { cwd, encoding: 'utf8', env: { ...process.env, npm_config_update_notifier: 'false' } });
}

describe('the client package', () => {
  let project;

  before(() => {
    project = tempDir('package');
  });
  after(() => fs.rmSync(project, { recursive: true, force: true }));

  it('packs the module, its types and its README, and nothing of the demo', () => {
    const [packed] = JSON.parse(npm(['pack', '--dry-run', '--json'], Client));
    assert.equal(packed.filename, `${Package.name}-${Package.version}.tgz`);
    assert.deepEqual(packed.files.map((f) => f.path).sort(),
      ['README.md', 'fontbridge.d.ts', 'fontbridge.js', 'package.json']);
    assert.equal(Package.type, 'module');
    assert.deepEqual(Package.dependencies ?? {}, {});
  });

  it('installs from its tarball, and its types check a typed example', () => {
    const [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', project], Client));
    fs.writeFileSync(path.join(project, 'package.json'),
      JSON.stringify({ name: 'typed-example', private: true, type: 'module' }));
    npm(['install', '--offline', `./${packed.filename}`], project);
    fs.copyFileSync(path.join(Source, 'tests', 'browser', 'typed', 'example.ts'), path.join(project, 'example.ts'));
    fs.writeFileSync(path.join(project, 'tsconfig.json'), JSON.stringify({
      compilerOptions: {
        strict: true, noEmit: true, target: 'ES2022', module: 'nodenext', moduleResolution: 'nodenext',
        lib: ['ES2022', 'DOM'], types: [], noUnusedLocals: true,
      },
      files: ['example.ts'],
    }));
    try {
      execFileSync(process.execPath, [Tsc, '-p', project], { cwd: project, encoding: 'utf8' });
    } catch (err) {
      assert.fail(`tsc --noEmit failed:\n${err.stdout}${err.stderr}`);
    }
  });

  it('resolves by its name to the module, which exports what its types declare', async () => {
    const installed = path.join(project, 'node_modules', Package.name);
    const entry = path.join(installed, Package.exports['.'].default);
    const module = await import(pathToFileURL(entry).href);
    const declared = [...fs.readFileSync(path.join(installed, 'fontbridge.d.ts'), 'utf8')
      .matchAll(/^export declare (?:const|class|function) (\w+)/gm)].map((m) => m[1]);
    assert.deepEqual(Object.keys(module).sort(), declared.sort());
    const script = `import('${Package.name}').then((m) => console.log(typeof m.FontBridge, m.Ports.join(',')))`;
    const out = execFileSync(process.execPath, ['--input-type=module', '-e', script],
      { cwd: project, encoding: 'utf8' });
    assert.equal(out.trim(), 'function 31248,32496,34992,39984,49968');
  });
});
