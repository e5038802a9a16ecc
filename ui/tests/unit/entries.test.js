import { describe, expect, it } from 'vitest';
import { takeOverVisu, takeOverCamera, workingCopies, replaceOrAppend, plantToSave, rowWithVncPassword, newId } from '../../src/logic/entries.js';

describe('password fields of visualisations and cameras', () => {
  const stored = { id: 'v1', name: 'Wehr', host: '10.0.0.2', port: 5900, hasPassword: true, password: null };

  it.each([
    ['empty field keeps the stored password (null)', { password: '' }, stored, null],
    ['typed password replaces', { password: 'geheim' }, stored, 'geheim'],
    ['earlier typed password stays when the field is left empty', { password: '' }, { ...stored, password: 'vorher' }, 'vorher'],
    ['new entry without password', { password: '' }, null, null],
  ])('%s', (_name, fields, existing, password) => {
    const visu = takeOverVisu({ name: ' Wehr ', host: ' 10.0.0.2 ', port: '5900', ...fields }, existing, 'new-id');
    expect(visu.password).toBe(password);
    expect(visu.password).not.toBe('');
  });

  it('keeps the id and flag of an edited entry and trims texts', () => {
    const visu = takeOverVisu({ name: ' Wehr ', host: ' 10.0.0.2 ', port: '0', password: '' }, stored, 'new-id');
    expect(visu).toEqual({ id: 'v1', name: 'Wehr', host: '10.0.0.2', port: 5900, password: null, hasPassword: true });
  });

  it('gives a new camera defaults and no flag', () => {
    const camera = takeOverCamera({ name: 'Rechen', vendor: 'axis', host: '10.0.0.9', port: '', username: ' root ', password: '', path: '  ' }, null, 'c-new');
    expect(camera).toEqual({
      id: 'c-new', name: 'Rechen', vendor: 'axis', host: '10.0.0.9', port: 80, username: 'root', password: null, hasPassword: false, path: null,
    });
  });

  it('starts working copies without typed passwords', () => {
    expect(workingCopies([{ id: 'a', hasPassword: true }])).toEqual([{ id: 'a', hasPassword: true, password: null }]);
    expect(workingCopies(undefined)).toEqual([]);
  });

  it('replaces an entry in place or appends it', () => {
    const list = [{ id: 'a', n: 1 }, { id: 'b', n: 2 }];
    expect(replaceOrAppend(list, { id: 'a', n: 3 })).toEqual([{ id: 'a', n: 3 }, { id: 'b', n: 2 }]);
    expect(replaceOrAppend(list, { id: 'c', n: 4 })).toHaveLength(3);
  });
});

describe('plantToSave', () => {
  it('trims name, host and visualisation name but not the WireGuard text', () => {
    const plant = plantToSave(
      { name: ' Nord ', wgConfig: ' [Interface]\n', vncHost: ' 10.1.1.1 ', vncPort: '5901', vncPassword: '', vncName: '  ' },
      { id: 'p', visus: [], cameras: [] },
    );
    expect(plant).toEqual({
      id: 'p', name: 'Nord', wgConfig: ' [Interface]\n', vncHost: '10.1.1.1', vncPort: 5901, vncPassword: null, vncName: null, visus: [], cameras: [],
    });
  });

  it('sends the own VNC password as the field holds it', () => {
    const plant = plantToSave({ name: 'N', wgConfig: 'x', vncHost: 'h', vncPort: '1', vncPassword: ' pw ', vncName: 'Leitstand' }, { id: 'p', visus: [], cameras: [] });
    expect(plant.vncPassword).toBe(' pw ');
    expect(plant.vncName).toBe('Leitstand');
  });
});

describe('rowWithVncPassword', () => {
  const row = {
    id: 'p', name: 'N', vncPassword: 'alt',
    visus: [{ id: 'v1', hasPassword: true }, { id: 'v2', hasPassword: true }],
    cameras: [{ id: 'c1', hasPassword: true }],
  };

  it.each([
    ['stores the own password', null, 'neu', (copy) => expect(copy.vncPassword).toBe('neu')],
    ['removes the own password with null', null, null, (copy) => expect(copy.vncPassword).toBeNull()],
    ['stores a further visualisation password', 'v2', 'neu', (copy) => expect(copy.visus[1].password).toBe('neu')],
    ['removes a further visualisation password with ""', 'v2', null, (copy) => expect(copy.visus[1].password).toBe('')],
  ])('%s', (_name, visuId, password, check) => {
    const copy = rowWithVncPassword(row, visuId, password);
    check(copy);
    expect(row.vncPassword).toBe('alt');
    expect(row.visus[1]).not.toHaveProperty('password');
  });

  it('sends every other entry without a password so its stored one stays', () => {
    const copy = rowWithVncPassword(row, 'v2', 'neu');
    expect(copy.visus[0]).not.toHaveProperty('password');
    expect(copy.cameras[0]).not.toHaveProperty('password');
    expect(copy.vncPassword).toBe('alt');
  });
});

it('makes version 4 UUIDs', () => {
  expect(newId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  expect(newId()).not.toBe(newId());
});
