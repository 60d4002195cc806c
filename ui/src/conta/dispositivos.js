// The "Meus dispositivos" tab of the account panel: the computers linked to the account, linking
// this computer, unlinking and connecting.
//
// Contract with the panel (painel.js): `new DevicesTab(backend, {conectar(deviceId),
// aoMudarLista(lista)})`; `el`, `carregar()`, `tomarLista(lista)`, `vincular()`,
// `confirmarDesvincular(dispositivo)`, `destruir()` (drops the `dispositivos` subscription).
// Reloads overlap: only the newest answer counts. Names from the service are cleaned with
// `nomeSeguro` and shown as text.
import { h, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { botaoOcupado, caixaAlerta, estadoVazio } from '../kit/formularios.js';
import { ModalDialog } from '../kit/modal.js';
import { Toast } from '../kit/toast.js';
import { agruparId, agruparIdProsa, formatarVistoPorUltimo, nomeSeguro, t } from '../textos.js';
import { normalizarErro, textoErro } from './comum.js';

const ERROS_VINCULO = new Set(['linked_elsewhere', 'invalid_proof', 'challenge_expired', 'not_found', 'sem_identidade']);
const SISTEMAS = { windows: 'conta.disp.so.windows', macos: 'conta.disp.so.macos', linux: 'conta.disp.so.linux' };

// The system's name as shown; an unknown value is shown as it came, cleaned.
export function nomeDoSistema(so) {
  return SISTEMAS[so] ? t(SISTEMAS[so]) : nomeSeguro(String(so ?? ''));
}

const nomeDe = (d) => nomeSeguro(d?.nome) || agruparIdProsa(d?.deviceId);

export class DevicesTab {
  constructor(backend, acoes) {
    this.backend = backend;
    this.acoes = acoes;
    this.estado = 'carregando';
    this.erro = null;
    this.lista = [];
    this.pedido = 0;
    this.vinculo = { estado: 'ocioso', erro: null };
    this.restaurarAtualizar = null;

    this.botaoAtualizar = h('button', { type: 'button', class: 'btn btn-secondary btn-sm', onclick: () => this.carregar() },
      icone('atualizar'), t('conta.atualizar'));
    this.avisos = h('div', { class: 'conta-avisos', hidden: true });
    this.corpo = h('div', { class: 'cartao conta-cartao-lista' });
    this.el = h('section', { class: 'conta-aba-conteudo conta-dispositivos' },
      h('div', { class: 'conta-aba-cabecalho' },
        h('div', {},
          h('h2', { class: 'conta-aba-titulo' }, t('conta.disp.titulo')),
          h('p', { class: 'conta-aba-descricao' }, t('conta.disp.descricao'))),
        this.botaoAtualizar),
      this.avisos,
      this.corpo);
    this.desfazer = backend.on('dispositivos', (lista) => this.tomarLista(lista));
    this.renderizar();
  }

  async carregar() {
    const meu = ++this.pedido;
    if (this.estado !== 'lista') {
      this.estado = 'carregando';
      this.renderizar();
    }
    if (!this.restaurarAtualizar) this.restaurarAtualizar = botaoOcupado(this.botaoAtualizar, t('conta.atualizar'));
    try {
      const lista = await this.backend.dispositivos();
      if (meu !== this.pedido) return;
      this.tomarLista(lista);
    } catch (e) {
      if (meu !== this.pedido) return;
      this.estado = 'erro';
      this.erro = normalizarErro(e);
      this.renderizar();
    } finally {
      if (meu === this.pedido) {
        this.restaurarAtualizar?.();
        this.restaurarAtualizar = null;
      }
    }
  }

  tomarLista(lista) {
    this.lista = Array.isArray(lista) ? lista : [];
    this.estado = 'lista';
    if (this.vinculo.estado === 'falhou' && this.lista.some((d) => d.este)) this.vinculo = { estado: 'ocioso', erro: null };
    this.acoes.aoMudarLista?.(this.lista);
    this.renderizar();
  }

  // The list is drawn again on every event (the program re-sends it now and then): a button that
  // had the focus hands it to the same button of the new row.
  renderizar() {
    const ativo = document.activeElement;
    const linha = this.corpo.contains(ativo) ? ativo.closest('tr[data-id]') : null;
    const onde = linha ? [linha.dataset.id, [...linha.querySelectorAll('button')].indexOf(ativo)] : null;
    this.desenhar();
    if (!onde) return;
    const nova = this.corpo.querySelector(`tr[data-id="${CSS.escape(onde[0])}"]`);
    (nova?.querySelectorAll('button')[onde[1]] ?? nova?.querySelector('button'))?.focus();
  }

  desenhar() {
    this.renderizarAvisos();
    if (this.estado === 'carregando') {
      substituir(this.corpo,
        h('p', { class: 'visualmente-oculto', role: 'status' }, t('conta.disp.carregando')),
        h('div', { class: 'conta-esqueletos', 'aria-hidden': 'true' },
          [0, 1, 2].map(() => h('div', { class: 'conta-esqueleto-linha' },
            h('span', { class: 'esqueleto conta-esqueleto-icone' }),
            h('span', { class: 'esqueleto esqueleto-linha' }),
            h('span', { class: 'esqueleto esqueleto-linha curta' })))));
      return;
    }
    if (this.estado === 'erro') {
      const sem = this.erro?.codigo === 'sem_conexao';
      substituir(this.corpo, h('div', { class: 'conta-vazio' }, estadoVazio(sem ? 'wifiOff' : 'alerta', t('conta.disp.erroTitulo'), textoErro(this.erro), 'erro',
        [h('button', { type: 'button', class: 'btn btn-secondary btn-sm', onclick: () => this.carregar() }, icone('atualizar'), t('conta.tentarNovamente'))])));
      return;
    }
    if (this.lista.length === 0) {
      substituir(this.corpo, h('div', { class: 'conta-vazio' }, estadoVazio('monitor', t('conta.disp.vazioTitulo'), t('conta.disp.vazioTexto'))));
      return;
    }
    const online = this.lista.filter((d) => d.online).length;
    const n = this.lista.length;
    substituir(this.corpo, h('table', { class: 'tabela conta-tabela' },
      h('caption', { class: 'visualmente-oculto' }, n === 1 ? t('conta.disp.resumo1', { online }) : t('conta.disp.resumoN', { n, online })),
      h('thead', {}, h('tr', {},
        h('th', { scope: 'col' }, t('conta.disp.col.dispositivo')),
        h('th', { scope: 'col' }, t('conta.disp.col.id')),
        h('th', { scope: 'col' }, t('conta.disp.col.status')),
        h('th', { scope: 'col' }, h('span', { class: 'visualmente-oculto' }, t('conta.disp.col.acoes'))))),
      h('tbody', {}, this.lista.map((d) => this.linha(d)))));
  }

  linha(d) {
    const nome = nomeDe(d);
    const status = d.online
      ? h('span', { class: 'tag tag-green' }, icone('wifi'), t('conta.disp.online'))
      : h('span', { class: 'disp-offline' },
        h('span', { class: 'tag tag-red' }, icone('wifiOff'), t('conta.disp.offline')),
        h('span', { class: 'disp-visto' }, formatarVistoPorUltimo(d.vistoEm)));
    let conectar = null;
    if (!d.este) {
      const rotulo = d.online ? t('conta.disp.conectarRotulo', { nome }) : t('conta.disp.conectarOffline', { nome });
      conectar = h('button', {
        type: 'button', class: 'btn btn-secondary btn-sm', 'aria-label': rotulo, title: rotulo,
        'aria-disabled': d.online ? null : 'true',
        onclick: () => {
          if (d.online) this.acoes.conectar?.(d.deviceId);
        },
      }, t('conta.disp.conectar'), icone('seta'));
    }
    const desvincular = h('button', {
      type: 'button', class: 'btn btn-ghost btn-icone-sm', 'aria-label': t('conta.disp.desvincularRotulo', { nome }),
      title: t('conta.disp.desvincular'), onclick: (e) => this.confirmarDesvincular(d, e.currentTarget),
    }, icone('desvincular'));
    return h('tr', { class: d.este ? 'disp-este' : null, 'data-id': d.deviceId },
      h('td', {}, h('div', { class: 'disp-celula' },
        h('span', { class: 'disp-icone' }, icone(d.so === 'macos' ? 'notebook' : 'monitor')),
        h('div', { class: 'disp-textos' },
          h('p', { class: 'disp-nome', title: nome }, nome),
          h('p', { class: 'disp-detalhe' },
            d.este ? h('span', { class: 'tag tag-navy' }, t('conta.disp.este')) : null,
            h('span', {}, `${nomeDoSistema(d.so)} · ${t('conta.disp.versao', { v: nomeSeguro(String(d.versao ?? '')) })}`))))),
      h('td', { class: 'disp-id' }, agruparId(d.deviceId)),
      h('td', {}, status),
      h('td', {}, h('div', { class: 'disp-acoes' }, conectar, desvincular)));
  }

  renderizarAvisos() {
    const v = this.vinculo;
    let aviso = null;
    if (v.estado === 'vinculado') {
      aviso = caixaAlerta('success', 'circuloOk', t('conta.vinc.okTitulo'), t('conta.vinc.ok'));
    } else if (v.estado === 'falhou') {
      const fora = v.erro.codigo === 'linked_elsewhere';
      aviso = caixaAlerta('danger', fora ? 'proibido' : 'alerta',
        t(fora ? 'conta.vinc.erro.linked_elsewhereTitulo' : 'conta.vinc.erroTitulo'),
        ERROS_VINCULO.has(v.erro.codigo) ? t(`conta.vinc.erro.${v.erro.codigo}`) : textoErro(v.erro),
        [h('button', { type: 'button', class: 'btn btn-secondary btn-sm', onclick: () => this.vincular() }, icone('atualizar'), t('conta.tentarNovamente'))]);
    } else if (this.estado === 'lista' && !this.lista.some((d) => d.este)) {
      const botao = h('button', { type: 'button', class: 'btn btn-primary btn-sm', onclick: () => this.vincular() },
        icone('vincular'), t('conta.vinc.botao'));
      if (v.estado === 'vinculando') botaoOcupado(botao, t('conta.vinc.vinculando'));
      aviso = caixaAlerta('info', 'vincular', t('conta.vinc.titulo'), t('conta.vinc.texto'), [botao]);
    }
    substituir(this.avisos, aviso);
    this.avisos.hidden = !aviso;
  }

  async vincular() {
    if (this.vinculo.estado === 'vinculando') return;
    this.vinculo = { estado: 'vinculando', erro: null };
    this.renderizarAvisos();
    try {
      await this.backend.vincularEste();
      this.vinculo = { estado: 'vinculado', erro: null };
      this.carregar();
    } catch (e) {
      this.vinculo = { estado: 'falhou', erro: normalizarErro(e) };
    }
    this.renderizarAvisos();
    this.avisos.querySelector('.alerta button')?.focus();
  }

  confirmarDesvincular(d, origem) {
    const nome = nomeDe(d);
    const modal = new ModalDialog({
      titulo: t('conta.desv.titulo', { nome }), eyebrow: t('conta.desv.eyebrow'), icone: 'desvincular',
      papel: 'alertdialog', classe: 'modal-desvincular', aoEsc: () => fechar(),
    });
    let ocupado = false;
    const fechar = () => {
      if (ocupado) return;
      modal.fechar();
      if (origem?.isConnected) origem.focus();
    };
    modal.corpo.append(
      h('p', {}, d.este ? t('conta.desv.textoEste') : t('conta.desv.texto', { nome })),
      h('div', { class: 'conta-resumo' },
        h('span', { class: 'disp-icone' }, icone(d.so === 'macos' ? 'notebook' : 'monitor')),
        h('div', {}, h('p', { class: 'disp-nome' }, nome), h('p', { class: 'disp-id' }, agruparId(d.deviceId)))));
    const cancelar = h('button', { type: 'button', class: 'btn btn-secondary', onclick: () => fechar() }, t('conta.desv.cancelar'));
    const confirmar = h('button', { type: 'button', class: 'btn btn-destructive' }, icone('desvincular'), t('conta.desv.confirmar'));
    confirmar.addEventListener('click', async () => {
      if (ocupado) return;
      ocupado = true;
      const restaurar = botaoOcupado(confirmar, t('conta.desv.confirmar'));
      cancelar.disabled = true;
      try {
        await this.backend.desvincular(d.deviceId);
        ocupado = false;
        fechar();
        Toast('success', t('conta.desv.ok', { nome }));
        if (d.este) this.vinculo = { estado: 'ocioso', erro: null };
        this.carregar();
      } catch (e) {
        ocupado = false;
        restaurar();
        cancelar.disabled = false;
        Toast('error', t('conta.desv.falhou', { nome }), textoErro(e));
      }
    });
    modal.rodape.append(cancelar, confirmar);
    modal.abrir(cancelar);
  }

  destruir() {
    this.desfazer?.();
    this.pedido++;
  }
}
