import { describe, expect, it } from 'vitest';
import { afterCheck, chipText, createProgress, isNewUpdate, opensByItself, versionRow } from '../../src/logic/update.js';

describe('the update dialog opens by itself', () => {
  const quiet = { manual: false, isNew: true, sessionActive: false, serviceActive: false, dialogOpen: false };
  it.each([
    ['a scheduled check finds a new version', {}, true],
    ['a manual check', { manual: true }, false],
    ['the same version as before', { isNew: false }, false],
    ['the visualisation is open', { sessionActive: true }, false],
    ['the VPN-only mode runs', { serviceActive: true }, false],
    ['another dialog is open', { dialogOpen: true }, false],
  ])('%s', (_, change, opens) => {
    expect(opensByItself({ ...quiet, ...change })).toBe(opens);
  });

  it.each([
    [null, '1.3.5', true],
    [{ version: '1.3.5' }, '1.3.5', false],
    [{ version: '1.3.5' }, '1.3.6', true],
  ])('after %j, %s is new: %s', (previous, version, isNew) => {
    expect(isNewUpdate(previous, { version })).toBe(isNew);
  });
});

describe('what a check leaves found', () => {
  const found = { version: '9.9.9' };
  it('no update clears the update found before', () => {
    expect(afterCheck(found, null)).toEqual({ foundUpdate: null, updateState: 'current', isNew: false });
  });
  it.each([
    [null, true],
    [found, false],
    [{ version: '9.9.8' }, true],
  ])('after %j an update is found, new: %s', (previous, isNew) => {
    expect(afterCheck(previous, found)).toEqual({ foundUpdate: found, updateState: 'available', isNew });
  });
});

describe('chip and version row', () => {
  it('the chip names the version', () => {
    expect(chipText({ version: '1.3.5' })).toBe('Update 1.3.5');
  });

  it.each([
    ['unknown', null, false, '', false, 'Nach Updates suchen', false],
    ['checking', null, false, '· Prüfe …', false, 'Nach Updates suchen', true],
    ['current', null, false, '· aktuell', false, 'Nach Updates suchen', false],
    ['available', { version: '1.3.5' }, false, '· Update 1.3.5 verfügbar', true, 'Jetzt installieren', false],
    ['available', { version: '1.3.5' }, true, '· Update 1.3.5 verfügbar', true, 'Jetzt installieren', true],
    ['unreachable', { version: '1.3.5' }, false, '· Update-Server nicht erreichbar', false, 'Nach Updates suchen', false],
  ])('%s (found %j, installing %s)', (state, found, installing, stateText, accent, buttonText, buttonDisabled) => {
    expect(versionRow(state, found, installing)).toEqual({ stateText, accent, buttonText, buttonDisabled });
  });
});

describe('download progress', () => {
  const run = (events) => {
    const progress = createProgress();
    return events.map((event) => progress.apply(event));
  };

  it('counts chunks against the content length, rounded and at most 100', () => {
    expect(
      run([
        { event: 'Started', data: { contentLength: 300 } },
        { event: 'Progress', data: { chunkLength: 100 } },
        { event: 'Progress', data: { chunkLength: 101 } },
        { event: 'Progress', data: { chunkLength: 200 } },
        { event: 'Finished' },
      ]),
    ).toEqual([null, 33, 67, 100, 100]);
  });

  it('without a content length the bar stays empty until Finished', () => {
    expect(
      run([
        { event: 'Started', data: { contentLength: null } },
        { event: 'Progress', data: { chunkLength: 100 } },
        { event: 'Finished' },
      ]),
    ).toEqual([null, null, 100]);
  });
});
