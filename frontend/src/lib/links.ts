// Pages of the maker's web site, opened in the system browser. The host is a build setting;
// the default names a reserved domain so that nothing is ever dialled by accident.
export const docsSite = 'https://docs.tovra.invalid'
export const guidePath = '/docs/en/remote-dashboard/knx-remote-access'
export const downloadURL = 'https://www.tovra.invalid/xassets/knx-remote-access/latest'

// The guide exists per interface language: /docs/en becomes /docs/<code>.
export function guideURL(language: string): string {
  return (docsSite + guidePath).replace('/docs/en', `/docs/${language}`)
}
